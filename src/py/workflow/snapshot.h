// `WorkflowSnapshot`: a read-only view of a captured snapshot with its JSON and MessagePack codecs.
#pragma once

#include "core/snapshot.h"
#include "py/class_glue.h"

namespace vornex::py {

struct PyWorkflowSnapshot {
  core::WorkflowSnapshot value;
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
