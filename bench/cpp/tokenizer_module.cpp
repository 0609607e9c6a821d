// The tokenizer reader as a Python module of its own, for bench/tokenizer_*.py: the benchmarks
// call it from Python as they call PyPI tokenizers, so both sides pay the same crossing.
//   import vornex_bench_tokenizer as t
//   tok = t.Tokenizer(path); tok.encode_batch(texts, add_special_tokens) -> list of id lists
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>

#include "tokenizer/tokenizer.h"

namespace nb = nanobind;
using vornex::tokenizer::Tokenizer;

namespace {

struct PyTokenizer {
  explicit PyTokenizer(const std::string& path) : tok(load(path)) {}

  static Tokenizer load(const std::string& path) {
    auto tok = Tokenizer::from_file(path);
    if (!tok) throw std::runtime_error(tok.error());
    return std::move(*tok);
  }

  // The texts are copied with the interpreter lock held; the encoding runs without it, on the
  // reader's own threads, as the batch call of tokenizers does.
  nb::list encode_batch(const std::vector<std::string>& texts, bool add_special_tokens) const {
    std::expected<std::vector<vornex::tokenizer::Encoding>, std::string> batch;
    {
      nb::gil_scoped_release unlocked;
      batch = tok.encode_batch(texts, add_special_tokens);
    }
    if (!batch) throw std::runtime_error(batch.error());
    nb::list out;
    for (const auto& e : *batch) {
      PyObject* ids = PyList_New(static_cast<Py_ssize_t>(e.ids.size()));
      if (ids == nullptr) throw nb::python_error();
      for (std::size_t i = 0; i < e.ids.size(); ++i)
        PyList_SET_ITEM(ids, static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLong(e.ids[i]));
      out.append(nb::steal(ids));
    }
    return out;
  }

  Tokenizer tok;
};

}  // namespace

NB_MODULE(vornex_bench_tokenizer, m) {
  nb::class_<PyTokenizer>(m, "Tokenizer")
      .def(nb::init<const std::string&>(), nb::arg("path"))
      .def("encode_batch", &PyTokenizer::encode_batch, nb::arg("texts"),
           nb::arg("add_special_tokens") = true);
}
