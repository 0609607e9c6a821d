// Paths into pathlib objects.
#include "py/to_py.h"

namespace vornex::py {

nb::object pathbuf_into_pathlib(const std::optional<std::filesystem::path>& path) {
  if (!path) return nb::none();
  // Imported on first use and kept; a failed import is tried again next time.
  static PyObject* path_class = nullptr;
  if (path_class == nullptr) {
    nb::object module = nb::steal(PyImport_ImportModule("pathlib"));
    if (!module.is_valid()) throw nb::python_error();
    PyObject* cls = PyObject_GetAttrString(module.ptr(), "Path");
    if (cls == nullptr) throw nb::python_error();
    path_class = cls;
  }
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
