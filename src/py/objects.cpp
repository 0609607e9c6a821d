// Paths into pathlib objects.
#include "py/lazy_import.h"
#include "py/to_py.h"

namespace vornex::py {

nb::object pathbuf_into_pathlib(const std::optional<std::filesystem::path>& path) {
  if (!path) return nb::none();
  static LazyImport path_type("pathlib", "Path");
  PyObject* path_class = path_type.get();
  if (path_class == nullptr) throw nb::python_error();
  const std::string& bytes = path->native();
  // Valid UTF-8 decodes as such; anything else through the file-system codec, which
  // keeps undecodable bytes as surrogate escapes.
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
  if (!text.is_valid()) {
    PyErr_Clear();
    text = nb::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!text.is_valid()) throw nb::python_error();
  }
  nb::object result = nb::steal(PyObject_CallOneArg(path_class, text.ptr()));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

}  // namespace vornex::py
