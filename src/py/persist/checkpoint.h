// WorkflowCheckpoint and PersistedEvent: immutable Python views of checkpoint records; the store
// classes and the workflow builder take records out of them and hand new ones back.
#pragma once

#include <memory>

#include "core/snapshot.h"
#include "persist/checkpoint.h"
#include "persist/error.h"
#include "persist/store.h"
#include "py/class_glue.h"
#include "py/pyerr.h"
#include "py/to_py.h"

namespace vornex::py {

struct PyWorkflowCheckpoint {
  persist::WorkflowCheckpoint value;
};

struct PyPersistedEvent {
  persist::SerializedEvent value;
};

template <>
struct PyClass<PyWorkflowCheckpoint> {
  static constexpr const char* name = "WorkflowCheckpoint";
  static constexpr const char* doc =
      "WorkflowCheckpoint(workflow_name, run_id=..., timestamp=..., state=None, "
      "pending_events=None, metadata=None)\n"
      "--\n\n"
      "A snapshot of a workflow's state at a point in time.\n\n"
      "Use a [`CheckpointStore`] backend to ``save``/``load``/``list``/``delete``\n"
      "these snapshots for crash recovery and pause/resume.\n\n"
      "Example:\n"
      "    >>> import uuid\n"
      "    >>> from datetime import datetime, timezone\n"
      "    >>> cp = WorkflowCheckpoint(\n"
      "    ...     workflow_name=\"demo\",\n"
      "    ...     run_id=str(uuid.uuid4()),\n"
      "    ...     timestamp=datetime.now(timezone.utc).isoformat(),\n"
      "    ...     state={\"counter\": 1},\n"
      "    ...     pending_events=[],\n"
      "    ...     metadata={},\n"
      "    ... )";
  static void declare(nb::class_<PyWorkflowCheckpoint>& cls);
};

template <>
struct PyClass<PyPersistedEvent> {
  static constexpr const char* name = "PersistedEvent";
  static constexpr const char* doc =
      "PersistedEvent(event_type, data=None)\n"
      "--\n\n"
      "A serialized representation of a queued event captured in a checkpoint.\n\n"
      "This is the Python name of the checkpoint's ``SerializedEvent`` record. It is named\n"
      "differently so that it does not collide with the ``SerializedEvent`` type of\n"
      "workflow event streams.\n\n"
      "Example:\n"
      "    >>> ev = PersistedEvent(\"vornex::StartEvent\", {\"input\": \"hi\"})\n"
      "    >>> ev.event_type\n"
      "    'vornex::StartEvent'";
  static void declare(nb::class_<PyPersistedEvent>& cls);
};

template <>
struct ErrorToPy<persist::PersistError> {
  static PendingError convert(const persist::PersistError& e) {
    return feature_error_to_py_err(Exc::PersistException, e.message());
  }
};

/// The checkpoint of a run from the engine's capture after a step. State values that are not JSON
/// go in as pickled-value markers: a pickled value as its pickle, raw bytes as the pickle of a
/// `bytes` object. Needs no interpreter lock.
persist::WorkflowCheckpoint checkpoint_of_capture(core::WorkflowSnapshot capture);
/// The snapshot a run resumes from: the reverse of `checkpoint_of_capture`, so such markers become
/// pickled values and bytes again (other values stay as they are).
core::WorkflowSnapshot snapshot_of_checkpoint(const persist::WorkflowCheckpoint& checkpoint);

/// The engine store of a `RedbCheckpointStore` or `ValkeyCheckpointStore`, or null for any other
/// object.
std::shared_ptr<persist::CheckpointStore> engine_checkpoint_store(nb::handle object);

/// Parses a run id given by Python; ValueError "invalid run_id UUID: ..." when it is none of the
/// UUID forms.
persist::Uuid parse_run_id(std::string_view text);

}  // namespace vornex::py
