// The token counter classes: argument checks here, counting in the engine.
#include "py/tokens/counters.h"

#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/extract.h"
#include "py/llm_glue.h"

namespace vornex::py {
namespace {

namespace base {

[[noreturn]] void must_override(const char* method) {
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + method + "()");
}

PyTokenCounter make() { return {}; }
std::uint64_t count_tokens(const PyTokenCounter&, std::string) { must_override("count_tokens"); }
std::uint64_t context_size(const PyTokenCounter&) { must_override("context_size"); }

}  // namespace base

namespace estimate {

PyEstimateCounter make(std::uint64_t context_size, std::optional<double> chars_per_token) {
  PyEstimateCounter out;
  out.value.context_size = context_size;
  out.value.chars_per_token = chars_per_token.value_or(3.5);
  return out;
}
std::uint64_t count_tokens(const PyEstimateCounter& self, std::string text) { return self.value.count_tokens(text); }
std::uint64_t context_size(const PyEstimateCounter& self) { return self.value.context_size; }

}  // namespace estimate

namespace tiktoken {

PyTiktokenCounter make(std::string model) {
  auto counter = tokens::new_tiktoken_counter(model);
  if (!counter) llm_error_to_py_err(counter.error()).raise();
  return PyTiktokenCounter(*counter);
}
std::uint64_t count_tokens(const PyTiktokenCounter& self, std::string text) {
  // The count runs without the interpreter lock: a long text does not stall other threads.
  nb::gil_scoped_release unlocked;
  return self.value.count_tokens(text);
}
std::uint64_t context_size(const PyTiktokenCounter& self) { return self.value.context_size(); }

}  // namespace tiktoken

constexpr const char* kCountTokensDoc = "Count tokens in a raw text string.";
constexpr const char* kContextSizeDoc = "Maximum context window size (tokens) for the model this counter targets.";

}  // namespace

void PyClass<PyTokenCounter>::declare(nb::class_<PyTokenCounter>& cls) {
  bind::constructor<&base::make>(cls);
  bind::method<&base::count_tokens>(cls, "count_tokens", nb::arg("_text"), kCountTokensDoc);
  bind::method<&base::context_size>(cls, "context_size", kContextSizeDoc);
}

void PyClass<PyEstimateCounter>::declare(nb::class_<PyEstimateCounter, PyTokenCounter>& cls) {
  bind::constructor<&estimate::make>(cls, nb::arg("context_size") = 128000,
                                     nb::arg("chars_per_token").none() = nb::none());
  bind::method<&estimate::count_tokens>(cls, "count_tokens", nb::arg("text"), kCountTokensDoc);
  bind::method<&estimate::context_size>(cls, "context_size", kContextSizeDoc);
  make_final(cls);
}

void PyClass<PyTiktokenCounter>::declare(nb::class_<PyTiktokenCounter, PyTokenCounter>& cls) {
  bind::constructor<&tiktoken::make>(cls, nb::kw_only(), nb::arg("model"));
  bind::method<&tiktoken::count_tokens>(cls, "count_tokens", nb::arg("text"), kCountTokensDoc);
  bind::method<&tiktoken::context_size>(cls, "context_size", kContextSizeDoc);
  make_final(cls);
}

namespace {
const bool registered = register_additions({
    {"TokenCounter", &class_getter<PyTokenCounter>},
    {"EstimateCounter", &class_getter<PyEstimateCounter>},
    {"TiktokenCounter", &class_getter<PyTiktokenCounter>},
});
}  // namespace

}  // namespace vornex::py
