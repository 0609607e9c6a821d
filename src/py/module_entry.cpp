// The exported entry of the extension module.
#include "py/module.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vornex() {
  return vornex::py::module_init_function();
}
