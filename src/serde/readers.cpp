// Shared readers: request timing, byte maps, stop-event payloads, peer error bodies.
#include "serde/readers.h"

#include "serde/serde.h"

namespace vornex::serde {
namespace {

// The engine's view of a stop event: one field, any JSON value.
struct StopEventPayload {
  json::Value result;
};
constexpr auto serde_schema(tag_t<StopEventPayload>) {
  return record<StopEventPayload>("StopEvent", field("result", &StopEventPayload::result));
}

}  // namespace

Result<RequestTiming> request_timing_from_json(const json::Value& value) {
  return from_json_value<RequestTiming>(value);
}

Result<ByteMap> byte_map_from_json_text(TextSource& reader) {
  return read<ByteMap>(reader);
}

Result<ByteMap> byte_map_from_json_text(std::string_view text) {
  return from_json_text<ByteMap>(text);
}

Result<json::Value> stop_event_result_from_json(json::Value payload) {
  auto stop = from_json_value<StopEventPayload>(payload);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return std::move(stop->result);
}

Result<ErrorBody> deserialize_peer_error_body(std::string_view body) {
  return from_json_text<ErrorBody>(body);
}

}  // namespace vornex::serde
