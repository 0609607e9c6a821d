// The module's multi-phase definition, shared by the extension entry and embedded tests.
#pragma once

#include <Python.h>

namespace vornex::py {

/// What `PyInit_vornex` returns: the initialised module definition.
PyObject* module_init_function();

}  // namespace vornex::py
