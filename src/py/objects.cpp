// Paths into str and pathlib objects.
#include "py/lazy_import.h"
#include "py/to_py.h"

namespace vornex::py {

// Decodes with Python's filesystem encoding and error handler, so on Linux a name that is not
// valid UTF-8 still gives a str that converts back to the same bytes.
nb::object fs_path_str(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  nb::object text = nb::steal(
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!text.is_valid()) throw nb::python_error();
  return text;
}

nb::object pathbuf_into_pathlib(const std::optional<std::filesystem::path>& path) {
  // An absent path becomes None, before pathlib is looked up at all.
  if (!path) return nb::none();
  static LazyImport path_type("pathlib", "Path");
  PyObject* path_class = path_type.get();
  if (path_class == nullptr) throw nb::python_error();
  nb::object text = fs_path_str(*path);
  nb::object result = nb::steal(PyObject_CallOneArg(path_class, text.ptr()));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

}  // namespace vornex::py
