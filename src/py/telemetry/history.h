// The history classes: `HistoryEventKind`, `HistoryEvent` and `WorkflowHistory`, value classes
// over the telemetry component's history records.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "py/class_glue.h"
#include "telemetry/history.h"

namespace vornex::py {

// An aggregate with one member, which lets each factory return its variant in plain braces.
struct PyHistoryEventKind {
  telemetry::HistoryEventKind value;
};

// Not Borrowable, since no binding changes an event once it is made.
struct PyHistoryEvent {
  telemetry::HistoryEvent value;
};

/// Mutable only through `push`, which takes the object exclusively.
struct PyWorkflowHistory : Borrowable {
  // The Borrowable base comes first in aggregate initialisation, so code that builds this type in
  // braces must write an empty pair before the record.
  telemetry::WorkflowHistory value;
};

template <>
struct PyClass<PyHistoryEventKind> {
  static constexpr const char* name = "HistoryEventKind";
  // Has no signature line because Python cannot construct this class.
  static constexpr const char* doc =
      "A workflow history event payload.\n\n"
      "Build values with the static factory methods (``HistoryEventKind.workflow_started``,\n"
      "``HistoryEventKind.step_completed``, ...) and use ``to_dict`` to inspect the payload\n"
      "as a Python dict.";
  static void declare(nb::class_<PyHistoryEventKind>& cls);
};

template <>
struct PyClass<PyHistoryEvent> {
  static constexpr const char* name = "HistoryEvent";
  static constexpr const char* doc = "A single timestamped event in a workflow's history.";
  static void declare(nb::class_<PyHistoryEvent>& cls);
};

template <>
struct PyClass<PyWorkflowHistory> {
  static constexpr const char* name = "WorkflowHistory";
  // The first line and the "--" after it follow CPython's text-signature convention: inspect takes
  // the signature from there and the visible help starts below it. The line must begin with the
  // class name and match the constructor's arguments.
  static constexpr const char* doc =
      "WorkflowHistory(run_id, name)\n--\n\n"
      "Append-only history of events for a single workflow run.\n\n"
      "Example::\n\n"
      "    from vornex import WorkflowHistory, HistoryEventKind\n\n"
      "    history = WorkflowHistory(\"00000000-0000-0000-0000-000000000000\", \"demo\")\n"
      "    history.push(HistoryEventKind.workflow_started({\"q\": \"hi\"}))\n"
      "    history.push(HistoryEventKind.workflow_completed(duration_ms=42))\n"
      "    assert len(history) == 2\n";
  static void declare(nb::class_<PyWorkflowHistory>& cls);
};

}  // namespace vornex::py
