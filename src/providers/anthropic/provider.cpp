// The Anthropic provider's calls: build the body, send it, map the status and the answer.
#include "providers/anthropic/provider.h"

#include <chrono>

#include "providers/anthropic/request.h"
#include "providers/anthropic/response.h"
#include "providers/anthropic/stream_state.h"
#include "providers/common/api_key.h"
#include "providers/common/call_span.h"
#include "providers/common/cost.h"
#include "providers/common/event_stream.h"
#include "providers/common/request_values.h"
#include "providers/common/status_error.h"
#include "providers/common/url.h"
#include "runtime/in_span.h"

namespace vornex::providers {

namespace {

constexpr std::string_view kProvider = "anthropic";
constexpr std::string_view kLogTarget = "vornex::providers::anthropic";

/// What one call needs after its first suspension: the provider may be dropped meanwhile.
struct Call {
  http::SharedHttpClient client;
  http::HttpRequest request;
  std::string endpoint;
  std::string body_model;  // the body's "model" as JSON text, for the debug event
};

rt::awaitable<llm::Result<llm::CompletionResponse>> run_complete(Call call, log::Span span) {
  debug_model_event(kLogTarget, "Anthropic completion request", std::move(call.body_model));
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await call.client->send(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpResponse& answer = *sent;
  const std::string_view body(reinterpret_cast<const char*>(answer.body.data()),
                              answer.body.size());
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(hosted_status_error(kProvider, call.endpoint, answer.status,
                                                  answer.headers, body, "streaming error"));
  }
  auto read = read_anthropic_response(body);
  if (!read) co_return std::unexpected(std::move(read.error()));
  llm::CompletionResponse response = anthropic_completion_response(std::move(*read));
  if (response.usage) {
    response.cost = completion_cost(response.model, response.usage->prompt_tokens,
                                    response.usage->completion_tokens);
  }
  record_completion(span, response, elapsed_ms(start));
  co_return response;
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> run_stream(Call call, log::Span span) {
  debug_model_event(kLogTarget, "Anthropic streaming request", std::move(call.body_model));
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await call.client->send_streaming(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpStreamingResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(hosted_status_error(kProvider, call.endpoint, answer.status,
                                                  answer.headers, std::nullopt, "streaming error"));
  }
  if (span) span.record("duration_ms", std::to_string(elapsed_ms(start)));
  co_return std::make_unique<EventChunkStream<AnthropicStreamState>>(std::move(answer.body));
}

}  // namespace

llm::Result<std::shared_ptr<AnthropicProvider>> AnthropicProvider::create(
    const ProviderOptions& options) {
  auto key = resolve_api_key(kProvider, options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string base_url =
      options.base_url ? *options.base_url : std::string(kAnthropicDefaultBaseUrl);
  if (!key->empty()) warn_if_plaintext_credential(kProvider, base_url);
  return std::make_shared<AnthropicProvider>(
      std::move(*key), std::move(base_url),
      options.model ? *options.model : std::string(kAnthropicDefaultModel), build_http_client());
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url, std::string model,
                                     http::SharedHttpClient client)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      client_(std::move(client)) {}

std::optional<core::RetryConfig> AnthropicProvider::retry_config() const {
  if (!retry_) return std::nullopt;
  return *retry_;
}

std::shared_ptr<AnthropicProvider> AnthropicProvider::with_retry_config(
    core::RetryConfig config) const {
  auto copy = std::make_shared<AnthropicProvider>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

std::string AnthropicProvider::endpoint() const {
  return join_url(base_url_, "/messages");
}

llm::Result<http::HttpRequest> AnthropicProvider::build_http_request(
    const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = endpoint();
  // An empty key means the caller's endpoint takes none: no auth header at all.
  if (!api_key_.empty()) request.headers.emplace_back("x-api-key", api_key_);
  request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  return with_json_body(std::move(request), body);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> AnthropicProvider::complete(
    llm::CompletionRequest request) {
  const std::string model = request.model.value_or(model_);
  log::Span span = open_complete_span(kLogTarget, kProvider, model);
  const json::Value body = build_anthropic_request_body(request, model_, false);
  auto http_request = build_http_request(body);
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  Call call{client_, std::move(*http_request), endpoint(),
            body.at("model").dump(-1, ' ', false, json::Value::error_handler_t::replace)};
  auto work = run_complete(std::move(call), span);
  co_return co_await rt::in_span(span, std::move(work));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> AnthropicProvider::stream(
    llm::CompletionRequest request) {
  const std::string model = request.model.value_or(model_);
  log::Span span = open_stream_span(kLogTarget, kProvider, model);
  const json::Value body = build_anthropic_request_body(request, model_, true);
  auto http_request = build_http_request(body);
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  Call call{client_, std::move(*http_request), endpoint(),
            body.at("model").dump(-1, ' ', false, json::Value::error_handler_t::replace)};
  auto work = run_stream(std::move(call), span);
  co_return co_await rt::in_span(span, std::move(work));
}

}  // namespace vornex::providers
