// Records and readers shared across the system that are not tied to one feature:
// request timing, string-to-bytes maps, stop-event payloads and peer error bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/text_source.h"

namespace vornex::serde {

/// The timing of one model request, in milliseconds; every field may be absent.
struct RequestTiming {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;

  bool operator==(const RequestTiming&) const = default;
};

constexpr auto serde_schema(tag_t<RequestTiming>) {
  return record<RequestTiming>("RequestTiming", field("queue_ms", &RequestTiming::queue_ms),
                               field("execution_ms", &RequestTiming::execution_ms),
                               field("total_ms", &RequestTiming::total_ms));
}

/// Reads a RequestTiming from a JSON value: an object or a three-element array.
Result<RequestTiming> request_timing_from_json(const json::Value& value);

/// A map from text to byte string (the state of a remote run in the peer protocol).
using ByteMap = std::map<std::string, std::vector<std::uint8_t>>;

/// Reads a JSON object of byte arrays ({"k": [1, 2, 255]}) from a JSON text reader; a
/// repeated key keeps the later array.
Result<ByteMap> byte_map_from_json_text(TextSource& reader);
/// The same over a whole text (only whitespace may follow the object).
Result<ByteMap> byte_map_from_json_text(std::string_view text);

/// Reads the `result` of a stop-event payload ({"result": v} or [v]); fails for any
/// other shape, so the caller can take the whole payload instead.
Result<json::Value> stop_event_result_from_json(json::Value payload);

/// The body of a failed peer response: {"error": "..."} or ["..."].
struct ErrorBody {
  std::string error;
};
constexpr auto serde_schema(tag_t<ErrorBody>) {
  return record<ErrorBody>("ErrorBody", field("error", &ErrorBody::error));
}

/// Reads an ErrorBody from the bytes of an HTTP response body.
Result<ErrorBody> deserialize_peer_error_body(std::string_view body);

}  // namespace vornex::serde
