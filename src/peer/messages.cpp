// Decoding the JSON payloads a sub-workflow response carries as text, byte maps and error bodies.
#include "peer/messages.h"

#include <string_view>

namespace vornex::peer {
namespace {

serde::Result<json::Value> parse(const std::vector<std::uint8_t>& text) {
  return serde::parse_json_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace

serde::Result<std::map<std::string, json::Value>> state_values(const SubWorkflowResponse& response) {
  std::map<std::string, json::Value> out;
  for (const auto& [key, text] : response.state_json) {
    serde::Result<json::Value> value = parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    out.emplace(key, std::move(*value));
  }
  return out;
}

serde::Result<std::optional<json::Value>> result_value(const SubWorkflowResponse& response) {
  if (!response.result_json) return std::optional<json::Value>();
  serde::Result<json::Value> value = parse(*response.result_json);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<json::Value>(std::move(*value));
}

serde::Result<ByteMap> byte_map_from_json_text(serde::TextSource& reader) {
  return serde::read<ByteMap>(reader);
}

serde::Result<ByteMap> byte_map_from_json_text(std::string_view text) {
  return serde::from_json_text<ByteMap>(text);
}

serde::Result<ErrorBody> deserialize_peer_error_body(std::string_view body) {
  return serde::from_json_text<ErrorBody>(body);
}

}  // namespace vornex::peer
