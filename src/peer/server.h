// The peer server: serves vornex.peer.v1.VornexPeer over gRPC, running sub-workflows assembled from
// the process-wide step-builder registry and handing out the session references each run keeps.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "peer/error.h"
#include "peer/messages.h"

namespace vornex::core {
class SessionRefRegistry;
}

namespace vornex::peer {

/// PEM material of a TLS endpoint. On a server a non-empty `ca_pem` makes client certificates
/// required (mutual TLS); on a client `cert_pem`/`key_pem` are its own identity and `ca_pem` the
/// root it trusts.
struct TlsConfig {
  std::string cert_pem;
  std::string key_pem;
  std::string ca_pem;
};

struct ServerConfig {
  std::string node_id;
  std::optional<std::string> token;  // calls must present "Bearer <token>" when set
  std::optional<TlsConfig> tls;
  /// The embedder's registry: what runs hand out is also stored here, so local code sees it.
  /// Its own entries stay out of reach of peers.
  std::shared_ptr<core::SessionRefRegistry> shared_registry;
  /// The most session references the node keeps for callers at once, over all runs: a run whose
  /// references do not fit ends with an error and keeps none. As many as one run may store.
  std::size_t max_kept_refs = kMaxRemoteRefs;
};

/// A server that is listening. Shuts down (aborting calls in flight) when destroyed.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  virtual int port() const = 0;
  virtual void shutdown() = 0;
};

/// Binds `addr` ("host:port", port 0 for any) and starts serving. Refuses a non-loopback address
/// unless a token or mutual TLS guards it.
PeerResult<std::unique_ptr<RunningServer>> start_server(ServerConfig config,
                                                        const std::string& addr);

/// Initialises gRPC once for the life of the process. Without it, gRPC shuts down in the background
/// whenever its last object goes, and a channel made while that shutdown runs can crash.
void keep_grpc_initialised();

}  // namespace vornex::peer
