// Module-table getters of the context, state and session-reference classes.
#pragma once

#include <Python.h>

namespace vornex::py {

PyObject* context_class_getter();
PyObject* state_namespace_class_getter();
PyObject* session_namespace_class_getter();
PyObject* vornex_state_class_getter();
PyObject* callback_field_store_class_getter();
PyObject* state_value_class_getter();
PyObject* bytes_wrapper_class_getter();
PyObject* session_ref_registry_class_getter();
PyObject* registry_key_class_getter();
PyObject* remote_ref_descriptor_class_getter();
PyObject* ref_lifetime_class_getter();

}  // namespace vornex::py
