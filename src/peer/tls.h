// TLS material of the peer server and clients, read from PEM files and checked when read: a
// certificate chain, its private key and the CA that the other side must chain to.
#pragma once

#include <string>

#include "peer/error.h"
#include "peer/server.h"

namespace vornex::peer {

/// The server's identity and the CA that client certificates must chain to (mutual TLS).
PeerResult<TlsConfig> server_tls_from_pem(const std::string& cert_path, const std::string& key_path,
                                          const std::string& ca_path);
/// The client's identity and the CA that the server's certificate must chain to.
PeerResult<TlsConfig> client_tls_from_pem(const std::string& cert_path, const std::string& key_path,
                                          const std::string& ca_path);

}  // namespace vornex::peer
