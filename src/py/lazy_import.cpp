// Module attributes imported on first use and kept for the life of the process.
#include "py/lazy_import.h"

namespace vornex::py {

PyObject* LazyImport::get() {
  bool ok = once_.run([this] {
    PyObject* module = PyImport_ImportModule(module_);
    if (module == nullptr) return false;
    if (name_ == nullptr) {
      value_ = module;
      return true;
    }
    value_ = PyObject_GetAttrString(module, name_);
    Py_DECREF(module);
    return value_ != nullptr;
  });
  return ok ? value_ : nullptr;
}

}  // namespace vornex::py
