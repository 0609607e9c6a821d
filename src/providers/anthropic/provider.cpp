// The Anthropic provider's calls: build the body, send it, map the status and the answer.
#include "providers/anthropic/provider.h"

#include "base/url.h"
#include "providers/anthropic/request.h"
#include "providers/anthropic/response.h"
#include "providers/anthropic/stream_state.h"
#include "providers/common/call_span.h"
#include "providers/common/event_stream.h"
#include "providers/common/hosted_call.h"
#include "providers/common/url.h"

namespace vornex::providers {

namespace {

// Sends completion requests to the Messages API, either as one whole answer or as a chunk stream.
// Both calls take the same path: pick the model and open a span, build the JSON body, wrap it in
// an HTTP request, and hand that to a shared hosted-call helper. The helpers are generic; what is
// specific to this service reaches them through kService, which carries the names, the error
// wording and the two callbacks that turn a response body into a result. The provider's key, base
// URL, model and client come from create.
constexpr std::string_view kProvider = "anthropic";
constexpr std::string_view kLogTarget = "vornex::providers::anthropic";

// Runs in two steps: the reader parses the body into records, then the mapper turns them into the
// common response. A parse error passes through unchanged.
llm::Result<llm::CompletionResponse> read_completion(std::string_view body) {
  auto read = read_anthropic_response(body);
  if (!read) return std::unexpected(std::move(read.error()));
  return anthropic_completion_response(std::move(*read));
}

// Takes ownership of the body, so the returned stream keeps the connection's data source alive for
// as long as the caller reads chunks. AnthropicStreamState supplies the service-specific handling
// of events.
llm::ChunkStreamPtr open_stream(http::HttpBodyStream body) {
  return std::make_unique<EventChunkStream<AnthropicStreamState>>(std::move(body));
}

// Filled by position, so the order must match HostedService; several neighbours are strings, and
// swapping two of them would still compile.
constexpr HostedService kService{kProvider,
                                 kLogTarget,
                                 "Anthropic completion request",
                                 "Anthropic streaming request",
                                 "streaming error",
                                 read_completion,
                                 open_stream};

}  // namespace

llm::Result<std::shared_ptr<AnthropicProvider>> AnthropicProvider::create(
    const ProviderOptions& options) {
  auto settings =
      hosted_settings(kProvider, options, kAnthropicDefaultBaseUrl, kAnthropicDefaultModel);
  // No provider object exists unless the settings resolved, so the members moved out below are
  // present.
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_shared<AnthropicProvider>(std::move(settings->api_key),
                                             std::move(settings->base_url),
                                             std::move(settings->model), build_http_client());
}

std::string AnthropicProvider::endpoint() const {
  // A base URL ending in /v1 gives a path ending in /v1/messages.
  return base::join_url(base_url_, "messages");
}

llm::Result<http::HttpRequest> AnthropicProvider::build_http_request(
    const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = endpoint();
  // An empty key means the caller's endpoint takes none: no auth header at all.
  if (!api_key_.empty()) request.headers.emplace_back("x-api-key", api_key_);
  // Sent with or without a key, because the API requires a version on each request.
  request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  return with_json_body(std::move(request), body);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> AnthropicProvider::do_complete(
    llm::CompletionRequest request) {
  // The same fallback rule as in the body builder, so the span names the model that is actually
  // sent.
  const std::string model = request.model.value_or(model_);
  log::Span span = open_complete_span(kLogTarget, kProvider, model);
  // The last argument becomes the body's "stream" field and must agree with the helper used below:
  // false goes with complete_hosted.
  const json::Value body = build_anthropic_request_body(request, model_, false);
  auto http_request = build_http_request(body);
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  HostedCall call{client_, std::move(*http_request), endpoint(),
                  body.at("model").dump(-1, ' ', false, json::Value::error_handler_t::replace)};
  auto work = complete_hosted(kService, std::move(call), span);
  co_return co_await std::move(work);
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> AnthropicProvider::do_stream(
    llm::CompletionRequest request) {
  const std::string model = request.model.value_or(model_);
  log::Span span = open_stream_span(kLogTarget, kProvider, model);
  // True asks for server-sent events, which open_stream expects; the rest of the body is the same
  // as for a complete call.
  const json::Value body = build_anthropic_request_body(request, model_, true);
  auto http_request = build_http_request(body);
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  HostedCall call{client_, std::move(*http_request), endpoint(),
                  body.at("model").dump(-1, ' ', false, json::Value::error_handler_t::replace)};
  // As in do_complete, the model handed over in the call is dumped JSON, so it carries its quotes,
  // and invalid UTF-8 is replaced instead of throwing.
  auto work = stream_hosted(kService, std::move(call), span);
  co_return co_await std::move(work);
}

}  // namespace vornex::providers
