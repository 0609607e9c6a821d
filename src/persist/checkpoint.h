// WorkflowCheckpoint: the record a checkpoint store keeps per run, its MessagePack form (the only
// form written) and its two readers (MessagePack, and JSON for stored values that hold JSON text).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/uuid.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/timestamp.h"

namespace vornex::persist {

using Bytes = std::vector<std::uint8_t>;
using Uuid = core::Uuid;
using Timestamp = serde::Timestamp;
using JsonMap = std::unordered_map<std::string, json::Value>;

/// One queued event of a checkpoint.
struct SerializedEvent {
  std::string event_type;
  json::Value data;
  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

struct WorkflowCheckpoint {
  std::string workflow_name;
  Uuid run_id;
  Timestamp timestamp;
  JsonMap state;
  std::vector<SerializedEvent> pending_events;
  JsonMap metadata;
  friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;
};

/// Reads a stored timestamp: RFC 3339 with "T", "t" or a space between date and time, and an offset
/// "Z", "z", "UTC" in any case or numeric, which white space may precede and follow; converted to
/// UTC.
serde::Result<Timestamp> parse_checkpoint_timestamp(std::string_view text);

/// The MessagePack form; fails (with a description) for what `checkpoint_decode_binary` would
/// refuse, so a saved record can always be read back.
std::expected<Bytes, std::string> checkpoint_encode_binary(const WorkflowCheckpoint& checkpoint);
/// Reads the MessagePack form (map or six-element array); bytes after the record are ignored.
std::expected<WorkflowCheckpoint, std::string> checkpoint_decode_binary(
    std::span<const std::uint8_t> bytes);
/// Reads the JSON form (object or six-element array); the error carries its position.
std::expected<WorkflowCheckpoint, serde::Error> checkpoint_decode_json(
    std::span<const std::uint8_t> bytes);

}  // namespace vornex::persist
