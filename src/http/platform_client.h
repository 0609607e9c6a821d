// The platform HTTP client: libcurl's multi-socket interface driven from the shared runtime.
#pragma once

#include "http/client.h"

#include <memory>
#include <mutex>

namespace vornex::http {

namespace detail {
class CurlDriver;
}

/// The system's one `HttpClient` implementation. HTTP/1.1 and HTTP/2 (negotiated over TLS), TLS
/// verified against the system roots, the usual proxy variables (http_proxy, https_proxy,
/// all_proxy, no_proxy), redirects never followed. Connections are pooled per client for as long
/// as the client or one of its transfers lives. No thread of its own: sockets and timers are
/// watched by the shared runtime's io_context, and no call blocks a worker.
class PlatformHttpClient final : public HttpClient {
 public:
  explicit PlatformHttpClient(HttpClientConfig config);
  ~PlatformHttpClient() override;

  std::string debug() const override;
  rt::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) override;
  rt::awaitable<HttpResult<HttpStreamingResponse>> send_streaming(HttpRequest request) override;
  const HttpClientConfig& config() const override { return config_; }

 private:
  /// The driver, made on first use so that building a client starts no runtime.
  const std::shared_ptr<detail::CurlDriver>& driver();

  HttpClientConfig config_;
  std::once_flag driver_once_;
  std::shared_ptr<detail::CurlDriver> driver_;
};

/// Builds a platform client from `config`; never fails. A user agent that cannot be a header
/// value (a control byte) is left out, with a warning, and the library's default is sent instead;
/// the time-outs stay and `config()` still gives `config` unchanged.
std::shared_ptr<PlatformHttpClient> build_platform_http_client(HttpClientConfig config);

}  // namespace vornex::http
