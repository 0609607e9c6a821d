// Snapshots shared by the JSON and MessagePack tests.
#pragma once

#include "core/snapshot.h"

namespace vornex::core::testing {

/// Version 1, "demo", run id 00112233-4455-6677-8899-aabbccddeeff, 2025-01-02T03:04:05Z, nothing else.
inline WorkflowSnapshot minimal_snapshot() {
  WorkflowSnapshot s;
  s.workflow_name = "demo";
  s.run_id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
  s.timestamp = Timestamp::parse_rfc3339("2025-01-02T03:04:05Z").value();
  return s;
}

/// A snapshot with one entry in each map, so that every write of it gives the same text.
inline WorkflowSnapshot single_entry_snapshot() {
  WorkflowSnapshot s = minimal_snapshot();
  s.timestamp.nanos = 250'000'000;
  s.context_state["n"] = StateValue::of_json(json::Value::parse(R"({"b":[1,2.5,"x"],"a":null})"));
  s.collected_events["Tick"] = {json::Value::parse(R"({"i":1})"), json::Value::parse("-3")};
  s.pending_events.push_back({"Tick", json::Value::object(), std::nullopt});
  s.pending_events.push_back({"Tock", json::Value::parse("[true]"), "step_a"});
  s.metadata["run_id"] = "00112233-4455-6677-8899-aabbccddeeff";
  return s;
}

/// A JSON value of `levels` nested arrays: [[[...]]].
inline json::Value nested_arrays(std::size_t levels) {
  json::Value v = json::Value::array();
  for (std::size_t i = 1; i < levels; ++i) v = json::Value::array({std::move(v)});
  return v;
}

}  // namespace vornex::core::testing
