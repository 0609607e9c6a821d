// WorkflowSnapshot: a self-contained copy of one run, with its JSON and MessagePack forms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/string_map.h"
#include "core/uuid.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/timestamp.h"

namespace vornex::serde {
class TextSource;
class TextSink;
}  // namespace vornex::serde

namespace vornex::core {

/// The format version that captures write and the newest that readers accept.
inline constexpr std::uint32_t SNAPSHOT_VERSION = 1;

using Bytes = std::vector<std::uint8_t>;

/// A stored context value: JSON, raw bytes, or bytes the host binding serialised (a pickle for Python).
struct StateValue {
  enum class Kind : std::uint8_t { Json = 0, Bytes = 1, Native = 2 };
  Kind kind = Kind::Json;
  json::Value json;  // the payload of `Json`
  Bytes bytes;       // the payload of `Bytes` and `Native`

  static StateValue of_json(json::Value v) { return {Kind::Json, std::move(v), {}}; }
  static StateValue of_bytes(Bytes b) { return {Kind::Bytes, nullptr, std::move(b)}; }
  static StateValue of_native(Bytes b) { return {Kind::Native, nullptr, std::move(b)}; }
  friend bool operator==(const StateValue&, const StateValue&) = default;
};

/// The name of a state-value kind: "Json", "Bytes" or "Native".
std::string_view state_kind_name(StateValue::Kind kind);

/// One queued event in portable form.
struct SerializedEvent {
  std::string event_type;
  json::Value data;
  std::optional<std::string> source_step;
  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

/// A UTC instant with nanosecond resolution.
using Timestamp = serde::Timestamp;

using StateMap = std::unordered_map<std::string, StateValue>;
using CollectedEventsMap = StringMap<std::vector<json::Value>>;
using MetadataMap = std::unordered_map<std::string, json::Value>;

/// The entries of a hash map in ascending byte order of their keys: both written forms list maps
/// so, which makes the JSON text follow the system's sorted-keys rule and the same snapshot always
/// give the same bytes.
template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

struct WorkflowSnapshot {
  std::uint32_t version = SNAPSHOT_VERSION;
  std::string workflow_name;
  Uuid run_id;
  Timestamp timestamp;
  StateMap context_state;
  CollectedEventsMap collected_events;
  std::vector<SerializedEvent> pending_events;
  MetadataMap metadata;
  friend bool operator==(const WorkflowSnapshot&, const WorkflowSnapshot&) = default;
};

/// The compact JSON text; fails with `Serialization` for what the reader would reject.
std::expected<std::string, WorkflowError> workflow_snapshot_to_json(const WorkflowSnapshot& snapshot);
/// The pretty JSON text (two blanks per level).
std::expected<std::string, WorkflowError> workflow_snapshot_to_json_pretty(const WorkflowSnapshot& snapshot);
/// Reads a snapshot from JSON text; `Serialization` with a positioned message, or `SnapshotVersionMismatch`.
std::expected<WorkflowSnapshot, WorkflowError> workflow_snapshot_from_json(std::string_view text);

/// Reads a snapshot's JSON form from `src`, positioned on it, for records that nest one; the
/// version is not compared with anything.
serde::Result<void> read_workflow_snapshot(serde::TextSource& src, WorkflowSnapshot& out);
/// Writes the snapshot's JSON form into `sink`, for records that nest one.
void write_workflow_snapshot(serde::TextSink& sink, const WorkflowSnapshot& snapshot);

/// The MessagePack bytes; fails with `BinarySerialization` for what the reader would reject.
std::expected<Bytes, WorkflowError> workflow_snapshot_to_msgpack(const WorkflowSnapshot& snapshot);
/// Reads a snapshot from MessagePack bytes; `BinarySerialization` or `SnapshotVersionMismatch`.
std::expected<WorkflowSnapshot, WorkflowError> workflow_snapshot_from_msgpack(std::span<const std::uint8_t> bytes);

}  // namespace vornex::core
