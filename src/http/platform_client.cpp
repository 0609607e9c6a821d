// The platform HTTP client (first cut: requests are checked, the transport is still to come).
#include "http/platform_client.h"

#include "http/request_build.h"

namespace vornex::http {

namespace detail {
class CurlDriver {};
}  // namespace detail

PlatformHttpClient::PlatformHttpClient(HttpClientConfig config) : config_(std::move(config)) {}
PlatformHttpClient::~PlatformHttpClient() = default;

std::string PlatformHttpClient::debug() const {
  return "PlatformHttpClient { config: " + config_.debug() + " }";
}

detail::CurlDriver& PlatformHttpClient::driver() {
  std::call_once(driver_once_, [&] { driver_ = std::make_shared<detail::CurlDriver>(); });
  return *driver_;
}

rt::awaitable<HttpResult<HttpResponse>> PlatformHttpClient::send(HttpRequest request) {
  auto prepared = detail::prepare_request(request);
  if (!prepared) co_return std::unexpected(llm::VornexError::request(std::move(prepared.error())));
  co_return std::unexpected(llm::VornexError::request("transport not available yet"));
}

rt::awaitable<HttpResult<HttpStreamingResponse>> PlatformHttpClient::send_streaming(HttpRequest request) {
  auto prepared = detail::prepare_request(request);
  if (!prepared) co_return std::unexpected(llm::VornexError::request(std::move(prepared.error())));
  co_return std::unexpected(llm::VornexError::request("transport not available yet"));
}

std::shared_ptr<PlatformHttpClient> build_platform_http_client(HttpClientConfig config) {
  return std::make_shared<PlatformHttpClient>(std::move(config));
}

}  // namespace vornex::http
