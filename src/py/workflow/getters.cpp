// Module-table getters of the workflow classes and functions.
#include "py/workflow/getters.h"

#include "py/bind.h"
#include "py/workflow/enums.h"
#include "py/workflow/event.h"
#include "py/workflow/handler.h"
#include "py/workflow/peer_messages.h"
#include "py/workflow/registries.h"
#include "py/workflow/snapshot.h"
#include "py/workflow/step.h"
#include "py/workflow/stream_events.h"
#include "py/workflow/workflow.h"

namespace vornex::py::workflow_getters {

// Gives the workflow classes and functions entry points of one shape: no arguments in, a
// `PyObject*` out. Classes go through `class_getter` with their C++ wrapper type, and functions
// through `bind::function_getter` with the `make_` function that builds the binding. Nothing is
// kept here; each entry only forwards, so a new one needs the header of its wrapper or `make_`
// function and a single line.
PyObject* event() { return class_getter<PyEvent>(); }
PyObject* start_event() { return class_getter<PyStartEvent>(); }
PyObject* stop_event() { return class_getter<PyStopEvent>(); }
PyObject* dynamic_event() { return class_getter<PyDynamicEvent>(); }
PyObject* event_envelope() { return class_getter<PyEventEnvelope>(); }
PyObject* input_request_event() { return class_getter<PyInputRequestEvent>(); }
PyObject* input_response_event() { return class_getter<PyInputResponseEvent>(); }
// A function despite standing among the classes: it is built by `make_step_function`, while
// `step_wrapper` below returns a class.
PyObject* step() { return bind::function_getter<&make_step_function>(); }
PyObject* step_wrapper() { return class_getter<PyStepWrapper>(); }
PyObject* workflow() { return class_getter<PyWorkflow>(); }
// Uses the same `class_getter` instantiation that enums.cpp registers, so both routes ask for the
// same class. The same holds for `join_strategy` and `pause_reason`.
PyObject* session_pause_policy() { return class_getter<PySessionPausePolicy>(); }
PyObject* workflow_builder() { return class_getter<PyWorkflowBuilder>(); }
PyObject* subworkflow_step() { return class_getter<PySubWorkflowStep>(); }
PyObject* parallel_subworkflows_step() { return class_getter<PyParallelSubWorkflowsStep>(); }
PyObject* workflow_handler() { return class_getter<PyWorkflowHandler>(); }
// The class behind this getter is the iterator type, so its name differs from that of the getter.
PyObject* event_stream() { return class_getter<PyEventStreamIter>(); }
PyObject* step_registration() { return class_getter<PyStepRegistration>(); }
PyObject* progress_kind() { return class_getter<PyProgressKind>(); }
PyObject* progress_event() { return class_getter<PyProgressEvent>(); }
PyObject* modality() { return class_getter<PyModality>(); }
PyObject* stream_chunk_event() { return class_getter<PyStreamChunkEvent>(); }
PyObject* stream_complete_event() { return class_getter<PyStreamCompleteEvent>(); }
PyObject* subworkflow_request() { return class_getter<PySubWorkflowRequest>(); }
PyObject* step_output() { return class_getter<PyStepOutput>(); }
PyObject* workflow_snapshot() { return class_getter<PyWorkflowSnapshot>(); }
PyObject* workflow_result() { return class_getter<PyWorkflowResult>(); }
PyObject* join_strategy() { return class_getter<PyJoinStrategy>(); }
PyObject* pause_reason() { return class_getter<PyPauseReason>(); }
PyObject* step_deserializer_registry() { return class_getter<PyStepDeserializerRegistry>(); }
// The `make_` function is a template argument, so each one gets its own instantiation of
// `function_getter`. Passing the wrong one still compiles and returns a different function.
PyObject* intern_event_type() { return bind::function_getter<&make_intern_event_type>(); }
PyObject* register_event_deserializer() { return bind::function_getter<&make_register_event_deserializer>(); }
PyObject* try_deserialize_event() { return bind::function_getter<&make_try_deserialize_event>(); }
PyObject* lookup_step_builder() { return bind::function_getter<&make_lookup_step_builder>(); }
PyObject* register_step_builder() { return bind::function_getter<&make_register_step_builder>(); }
PyObject* registered_step_ids() { return bind::function_getter<&make_registered_step_ids>(); }

}  // namespace vornex::py::workflow_getters
