// The exported entries of the extension module.
#include "local/onnx/parallel.h"
#include "py/bind.h"
#include "py/module.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vornex() {
  // OpenBLAS starts its threads when the library is loaded; importing the module leaves none.
  vornex::onnx::keep_blas_single_threaded();
  return vornex::py::module_init_function();
}

/// For the stub writer alone, which calls it through ctypes with the interpreter lock held once
/// the module is imported: the stub records (`bind::stub_records`), made once and kept for the
/// process, as a new reference (a `ctypes.py_object` result takes over the reference it is
/// given, so a borrowed one would be released once per call); null with a Python exception set
/// on failure. Nothing in the module calls it.
extern "C" __attribute__((visibility("default"))) PyObject* vornex_stub_records() {
  static PyObject* records = nullptr;
  if (records == nullptr) {
    try {
      records = vornex::py::bind::stub_records().release().ptr();
    } catch (nanobind::python_error& e) {
      e.restore();
      return nullptr;
    }
  }
  return Py_NewRef(records);
}
