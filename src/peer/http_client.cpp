// The HTTP/JSON peer client. Calls share one HTTP client and hold no lock, so a slow call delays
// no other; the HTTP client's request time-out bounds each exchange.
#include "peer/http_client.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/url.h"
#include "base/utf8.h"
#include "http/platform_client.h"
#include "peer/server.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::peer {
namespace {

constexpr std::string_view kTarget = "vornex_peer::http_client";

// Marks the error as Via::Http. The field defaults to Grpc, so without this the display text would
// begin "grpc transport error: ".
PeerError transport(std::string text) {
  return PeerError(PeerError::Transport{std::move(text), PeerError::Via::Http});
}

// The scheme and host of an absolute URL ("https", "10.0.0.1"); empty parts when it is not one.
std::pair<std::string_view, std::string_view> scheme_and_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before the search for '@', so an '@' in the path or query cannot be
  // mistaken for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own, so it ends at its bracket, which stays in the result:
  // "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is
  // empty.
  if (!rest.empty() && rest.front() == '[') return {scheme, rest.substr(0, rest.find(']') + 1)};
  return {scheme, rest.substr(0, rest.find(':'))};
}

// Schemes are case-insensitive, so "HTTPS" must match too. The casts matter because std::tolower
// is undefined for negative char values.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The view borrows the vector's storage, so the vector must outlive it.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

HttpPeerClient::HttpPeerClient(std::string base_url, std::string node_id,
                               std::optional<std::string> token, http::SharedHttpClient http)
    : base_url_(std::move(base_url)),
      node_id_(std::move(node_id)),
      token_(std::move(token)),
      http_(std::move(http)) {}

std::shared_ptr<HttpPeerClient> HttpPeerClient::create(std::string base_url, std::string node_id,
                                                       std::optional<std::string> token) {
  http::HttpClientConfig config;
  config.request_timeout = std::chrono::seconds(60);
  config.connect_timeout = std::chrono::seconds(10);
  return std::make_shared<HttpPeerClient>(std::move(base_url), std::move(node_id), std::move(token),
                                          http::build_platform_http_client(config));
}

// The path shared by the three calls: serialise, add the headers, send, then turn the outcome into
// an Answer or a Transport error. Both parameters are held by reference or view across the await,
// so callers must keep what they refer to alive until it finishes.
template <typename Answer, typename Request>
rt::awaitable<PeerResult<Answer>> HttpPeerClient::post(std::string_view path,
                                                       const Request& request) {
  http::HttpRequest req;
  req.method = http::HttpMethod::Post;
  req.url = base::join_url(base_url_, path);
  auto body = serde::to_json_text(request);
  if (!body) co_return std::unexpected(transport("json serialize: " + body.error().text()));
  req.body = http::Bytes(body->begin(), body->end());
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("X-Vornex-Peer-Node-Id", node_id_);
  // The check runs on req.url, the joined address the request really goes to, and before the
  // header is added, so a refusal leaves without sending anything. Both parts are views into
  // req.url, so they must be used before req is moved.
  if (token_) {
    // The token is a credential: only inside TLS or to this machine.
    auto [scheme, host] = scheme_and_host(req.url);
    if (!ascii_iequal(scheme, "https") && !base::is_loopback_host(host))
      co_return std::unexpected(transport(fmt::format(
          "refusing to send the peer token without TLS to a non-loopback peer {}", host)));
    req.headers.emplace_back("Authorization", "Bearer " + *token_);
  }
  // The coroutine keeps its own handle to the client, and no member of this object is read after
  // the await.
  auto http = http_;
  auto sent = co_await http->send(std::move(req));
  if (!sent) co_return std::unexpected(transport("http transport: " + sent.error().message()));
  const std::string_view text = text_of(sent->body);
  // Only 2xx counts as success; a redirect status that reaches this point is reported as an error
  // like a 4xx or 5xx.
  if (sent->status >= 200 && sent->status <= 299) {
    // The references are counted on the raw text before the full parse, so an answer with 10001 of
    // them is refused without building the map. The other answers carry no references.
    if constexpr (std::is_same_v<Answer, SubWorkflowResponse>) {
      if (remote_refs_over_cap(text))
        co_return std::unexpected(transport(
            fmt::format("the answer carries more than {} remote references", kMaxRemoteRefs)));
    }
    auto answer = serde::from_json_text<Answer>(text);
    if (!answer) co_return std::unexpected(transport("json deserialize: " + answer.error().text()));
    co_return std::move(*answer);
  }
  // A body that is not in the ErrorBody form, such as a gateway's HTML page, is quoted as text
  // instead, so the status is still reported with whatever the peer said.
  auto error_body = deserialize_peer_error_body(text);
  std::string message = error_body ? std::move(error_body->error) : base::utf8::decode_lossy(text);
  co_return std::unexpected(
      transport(fmt::format("HTTP {} from {}: {}", sent->status, path, message)));
}

rt::awaitable<PeerResult<SubWorkflowResponse>> HttpPeerClient::invoke_sub_workflow(
    SubWorkflowRequest request) {
  VX_DEBUG(kTarget, "invoking remote sub-workflow over http/json node_id={} workflow={}", node_id_,
           request.workflow_name);
  // The request is this coroutine's own parameter, so the reference post() takes stays valid while
  // it is awaited.
  auto answer = co_await post<SubWorkflowResponse>("/v1/peer/invoke_sub_workflow", request);
  co_return answer;
}

rt::awaitable<PeerResult<std::vector<std::uint8_t>>> HttpPeerClient::deref_session_ref(
    serde::Uuid key) {
  VX_DEBUG(kTarget,
           "dereferencing remote session ref over http/json node_id={} key=RegistryKey({})",
           node_id_, key.to_string());
  const DerefRequest request{kEnvelopeVersion, key};
  auto answer = co_await post<DerefResponse>("/v1/peer/deref_session_ref", request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->payload);
}

rt::awaitable<PeerResult<bool>> HttpPeerClient::release_session_ref(serde::Uuid key) {
  VX_DEBUG(kTarget, "releasing remote session ref over http/json node_id={} key=RegistryKey({})",
           node_id_, key.to_string());
  const ReleaseRequest request{kEnvelopeVersion, key};
  auto answer = co_await post<ReleaseResponse>("/v1/peer/release_session_ref", request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // False is a successful answer, not an error: the peer replied that it released nothing under
  // this key.
  co_return answer->released;
}

}  // namespace vornex::peer
