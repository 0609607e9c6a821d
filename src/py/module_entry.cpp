// The exported entry of the extension module.
#include "local/onnx/parallel.h"
#include "py/module.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vornex() {
  // OpenBLAS starts its threads when the library is loaded; importing the module leaves none.
  vornex::onnx::keep_blas_single_threaded();
  return vornex::py::module_init_function();
}
