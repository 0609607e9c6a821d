// Module-table getters of the workflow classes and functions.
#pragma once

#include <Python.h>

namespace vornex::py::workflow_getters {

// Declares the parameterless functions through which the module table obtains the workflow classes
// and functions. They share one signature, so a table can hold them as plain function pointers
// beside the names it exports. The raw pointer type does not tell whether the caller owns the
// reference, so settle that at the definition before adding or dropping a count.
PyObject* event();
PyObject* start_event();
PyObject* stop_event();
PyObject* dynamic_event();
PyObject* event_envelope();
PyObject* input_request_event();
PyObject* input_response_event();
PyObject* step();
PyObject* step_wrapper();
PyObject* workflow();
PyObject* session_pause_policy();
PyObject* workflow_builder();
PyObject* subworkflow_step();
PyObject* parallel_subworkflows_step();
PyObject* workflow_handler();
PyObject* event_stream();
PyObject* step_registration();
PyObject* progress_kind();
PyObject* progress_event();
PyObject* modality();
PyObject* stream_chunk_event();
PyObject* stream_complete_event();
PyObject* subworkflow_request();
PyObject* step_output();
PyObject* workflow_snapshot();
PyObject* workflow_result();
PyObject* join_strategy();
PyObject* pause_reason();
PyObject* step_deserializer_registry();
PyObject* intern_event_type();
PyObject* register_event_deserializer();
PyObject* try_deserialize_event();
PyObject* lookup_step_builder();
PyObject* register_step_builder();
PyObject* registered_step_ids();

}  // namespace vornex::py::workflow_getters
