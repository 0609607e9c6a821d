// `WorkflowSnapshot`: a read-only view of a captured snapshot with its JSON and MessagePack codecs.
#pragma once

#include "core/snapshot.h"
#include "py/class_glue.h"
#include "py/py_ref.h"

namespace vornex::py {

struct PyWorkflowSnapshot {
  core::WorkflowSnapshot value;
};

/// A step's three-way result as a value: kind 0 single, 1 multiple, 2 none; the events by reference.
struct PyStepOutput {
  std::uint8_t kind = 2;
  std::vector<PyRef> events;
};

template <>
struct PyClass<PyStepOutput> {
  static constexpr const char* name = "StepOutput";
  static constexpr const char* doc =
      "One of three terminal results from a step body.\n\n"
      "- Single: one outbound event, routed normally.\n"
      "- Multiple: a fan-out of events; every entry is dispatched.\n"
      "- None: side-effect only; the workflow loop produces no downstream events from the step.\n\n"
      "Build one with ``single``, ``multiple`` or ``none``; inspect it with ``kind`` and ``events``.";
  static void declare(nb::class_<PyStepOutput>& cls);
};

template <>
struct PyClass<PyWorkflowSnapshot> {
  static constexpr const char* name = "WorkflowSnapshot";
  static constexpr const char* doc =
      "Typed handle for a [`WorkflowSnapshot`].\n\n"
      "Built by feeding the JSON form of a captured snapshot into\n"
      "``WorkflowSnapshot.from_json(json)``; ``to_msgpack`` and ``from_msgpack`` offer the\n"
      "MessagePack codec.";
  static void declare(nb::class_<PyWorkflowSnapshot>& cls);
};

}  // namespace vornex::py
