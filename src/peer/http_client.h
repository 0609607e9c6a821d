// The HTTP/JSON peer client: the three peer calls as POSTs of the messages' JSON forms, for peers
// (or gateways in front of them) that serve the /v1/peer/ routes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "peer/error.h"
#include "peer/wire.h"
#include "runtime/rt.h"

namespace vornex::peer {

class HttpPeerClient {
 public:
  /// Never fails and does no I/O; `token` is sent only over https or to a loopback host.
  HttpPeerClient(std::string base_url, std::string node_id, std::optional<std::string> token,
                 http::SharedHttpClient http);
  /// With the standard HTTP client (60 s per request, 10 s to connect).
  static std::shared_ptr<HttpPeerClient> create(std::string base_url, std::string node_id,
                                                std::optional<std::string> token);

  rt::awaitable<PeerResult<SubWorkflowResponse>> invoke_sub_workflow(SubWorkflowRequest request);
  rt::awaitable<PeerResult<std::vector<std::uint8_t>>> deref_session_ref(serde::Uuid key);
  rt::awaitable<PeerResult<bool>> release_session_ref(serde::Uuid key);

 private:
  template <typename Answer, typename Request>
  rt::awaitable<PeerResult<Answer>> post(std::string_view path, const Request& request);

  std::string base_url_;
  std::string node_id_;
  std::optional<std::string> token_;
  http::SharedHttpClient http_;
};

}  // namespace vornex::peer
