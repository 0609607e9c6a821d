// Module-table getters of the context, state and session-reference classes.
#pragma once

#include <Python.h>

namespace vornex::py {

PyObject* context_class_getter();
PyObject* state_namespace_class_getter();
PyObject* session_namespace_class_getter();
PyObject* vornex_state_class_getter();

}  // namespace vornex::py
