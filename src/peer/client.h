// The gRPC peer client: one channel to one peer; every call carries a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "peer/error.h"
#include "peer/server.h"
#include "runtime/rt.h"

namespace vornex::peer {

struct ClientConfig {
  std::string node_id;
  std::optional<std::string> token;  // sent only over TLS or to a loopback peer
  std::optional<TlsConfig> tls;
  /// Deadline of calls without a run time-out of their own; a run's time-out gets this as its
  /// margin.
  std::chrono::milliseconds call_timeout{60'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

class GrpcPeerClient {
 public:
  /// Opens a channel to `endpoint` ("http://host:port" or "https://host:port") and waits until it
  /// is up.
  static rt::awaitable<PeerResult<std::shared_ptr<GrpcPeerClient>>> connect(std::string endpoint,
                                                                            ClientConfig config);

  rt::awaitable<PeerResult<SubWorkflowResponse>> invoke_sub_workflow(SubWorkflowRequest request);
  rt::awaitable<PeerResult<std::vector<std::uint8_t>>> deref_session_ref(serde::Uuid key);
  rt::awaitable<PeerResult<bool>> release_session_ref(serde::Uuid key);

  struct Impl;
  explicit GrpcPeerClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

/// The text of a gRPC status as the clients report it: "code: '...'" then ", message: \"...\"".
std::string status_text(int code, std::string_view message);

}  // namespace vornex::peer
