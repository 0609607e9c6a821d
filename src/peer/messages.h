// The peer protocol's sub-workflow messages: the request that asks another node to run a
// workflow and the response it sends back, with the descriptor of a session reference the
// remote node keeps. Declared on the serialisation engine for their JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serde/serde.h"

namespace vornex::peer {

namespace serde = vornex::serde;

/// The envelope version this node writes into its messages.
inline constexpr std::uint32_t kEnvelopeVersion = 1;

/// The most session references a node keeps for its callers at once, and so the most that one
/// answer may carry: a client refuses an answer with more before it reads any of them.
inline constexpr std::size_t kMaxRemoteRefs = 10000;

/// The environment variable that holds the token peers authenticate with.
inline constexpr const char* kTokenEnv = "VORNEX_PEER_TOKEN";

/// A session reference whose value stays on the node that holds it.
struct RemoteRefDescriptor {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;  // creation time on the origin node
  friend bool operator==(const RemoteRefDescriptor&, const RemoteRefDescriptor&) = default;
};

/// Asks a node to assemble a workflow from its registered step builders and run it.
struct SubWorkflowRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string workflow_name;
  std::vector<std::string> step_ids;
  std::vector<std::uint8_t> input_json;  // UTF-8 JSON text of the run's input
  std::optional<std::uint64_t> timeout_secs;
};

/// The outcome of a remote sub-workflow run.
struct SubWorkflowResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::map<std::string, std::vector<std::uint8_t>> state_json;  // state key to UTF-8 JSON text
  std::optional<std::vector<std::uint8_t>> result_json;          // UTF-8 JSON text of the result
  std::map<serde::Uuid, RemoteRefDescriptor> remote_refs;
  std::optional<std::string> error;
};

constexpr auto serde_schema(serde::tag_t<RemoteRefDescriptor>) {
  using R = RemoteRefDescriptor;
  return serde::record<R>("RemoteRefDescriptor", serde::field("origin_node_id", &R::origin_node_id),
                          serde::field("type_tag", &R::type_tag),
                          serde::field("created_at_epoch_ms", &R::created_at_epoch_ms));
}

constexpr auto serde_schema(serde::tag_t<SubWorkflowRequest>) {
  using R = SubWorkflowRequest;
  return serde::record<R>("SubWorkflowRequest", serde::field("envelope_version", &R::envelope_version),
                          serde::field("workflow_name", &R::workflow_name), serde::field("step_ids", &R::step_ids),
                          serde::field("input_json", &R::input_json),
                          serde::field("timeout_secs", &R::timeout_secs).null_when_none());
}

constexpr auto serde_schema(serde::tag_t<SubWorkflowResponse>) {
  using R = SubWorkflowResponse;
  return serde::record<R>("SubWorkflowResponse", serde::field("envelope_version", &R::envelope_version),
                          serde::field("state_json", &R::state_json),
                          serde::field("result_json", &R::result_json).null_when_none(),
                          serde::field("remote_refs", &R::remote_refs),
                          serde::field("error", &R::error).null_when_none());
}

/// Every state entry parsed as JSON; fails with the parser's message at the first entry
/// that is not valid JSON.
serde::Result<std::map<std::string, json::Value>> state_values(const SubWorkflowResponse& response);

/// The result parsed as JSON; none when the response carries no result.
serde::Result<std::optional<json::Value>> result_value(const SubWorkflowResponse& response);

/// A map from text to byte string (the state of a remote run).
using ByteMap = std::map<std::string, std::vector<std::uint8_t>>;

/// Reads a JSON object of byte arrays ({"k": [1, 2, 255]}) from a JSON text reader; a
/// repeated key keeps the later array.
serde::Result<ByteMap> byte_map_from_json_text(serde::TextSource& reader);
/// The same over a whole text (only whitespace may follow the object).
serde::Result<ByteMap> byte_map_from_json_text(std::string_view text);

/// The body of a failed peer response: {"error": "..."} or ["..."].
struct ErrorBody {
  std::string error;
};
constexpr auto serde_schema(serde::tag_t<ErrorBody>) {
  return serde::record<ErrorBody>("ErrorBody", serde::field("error", &ErrorBody::error));
}

/// Whether the JSON text of a sub-workflow response carries more than `kMaxRemoteRefs` remote
/// references, counted without keeping any. A text that is no such response is not over: its
/// reader reports what is wrong with it.
bool remote_refs_over_cap(std::string_view json_text);

/// Reads an ErrorBody from the bytes of an HTTP response body.
serde::Result<ErrorBody> deserialize_peer_error_body(std::string_view body);

}  // namespace vornex::peer
