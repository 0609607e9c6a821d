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
  // No result differs from a null result: bytes holding the text "null" give an engaged optional
  // with a JSON null inside.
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

bool remote_refs_over_cap(std::string_view json_text) {
  serde::TextSource src(json_text);
  // The count lives outside the callback, so if the field is repeated its entries add up instead
  // of starting again from zero.
  std::size_t count = 0;
  bool over = false;
  auto count_refs = [&](serde::TextSource& refs) -> serde::Result<void> {
    if (refs.next_is_null()) return refs.skip();
    return refs.read_map(
        "a map", [&](std::string_view, serde::TextSource& value) -> serde::Result<void> {
          // The count rises before the test, so 10000 entries pass and the 10001st fails. The
          // error only serves to stop the reader early; the flag tells this stop apart from one
          // caused by malformed text.
          if (++count > kMaxRemoteRefs) {
            over = true;
            return std::unexpected(serde::Error::custom("too many remote references"));
          }
          return value.skip();
        });
  };
  // The object form, or the array form with the fields in order (the references fourth).
  const int first = src.peek_ws();
  if (first == '{') {
    // The outcome is dropped on purpose: on a syntax error the scan just ends, and the real parse
    // that follows reports it.
    static_cast<void>(src.read_map("", [&](std::string_view key, serde::TextSource& value) {
      return key == "remote_refs" ? count_refs(value) : value.skip();
    }));
  } else if (first == '[') {
    std::size_t field = 0;
    static_cast<void>(src.read_seq("", [&](serde::TextSource& value) {
      // Fields count from 0: envelope_version, state_json, result_json, then remote_refs at 3. The
      // index must follow the order of SubWorkflowResponse's schema.
      return field++ == 3 ? count_refs(value) : value.skip();
    }));
  }
  return over;
}

serde::Result<ErrorBody> deserialize_peer_error_body(std::string_view body) {
  return serde::from_json_text<ErrorBody>(body);
}

}  // namespace vornex::peer
