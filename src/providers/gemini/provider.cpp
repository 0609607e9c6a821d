// The Gemini provider's calls: check the model id, build URL and body, send, map status and answer.
#include "providers/gemini/provider.h"

#include <chrono>

#include "providers/common/api_key.h"
#include "providers/common/call_span.h"
#include "providers/common/cost.h"
#include "providers/common/event_stream.h"
#include "providers/common/status_error.h"
#include "providers/common/url.h"
#include "providers/gemini/request.h"
#include "providers/gemini/response.h"
#include "runtime/in_span.h"

namespace vornex::providers {

namespace {

constexpr std::string_view kProvider = "gemini";
constexpr std::string_view kLogTarget = "vornex::providers::gemini";

struct Call {
  http::SharedHttpClient client;
  http::HttpRequest request;
  std::string endpoint;
  std::string model;
};

rt::awaitable<llm::Result<llm::CompletionResponse>> run_complete(Call call, log::Span span) {
  debug_model_event(kLogTarget, "Gemini completion request", std::move(call.model));
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await call.client->send(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpResponse& answer = *sent;
  const std::string_view body(reinterpret_cast<const char*>(answer.body.data()),
                              answer.body.size());
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(hosted_status_error(kProvider, call.endpoint, answer.status,
                                                  answer.headers, body, "model not found"));
  }
  auto read = read_gemini_response(body);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto response = gemini_completion_response(std::move(*read));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->usage) {
    response->cost = completion_cost(response->model, response->usage->prompt_tokens,
                                     response->usage->completion_tokens);
  }
  record_completion(span, *response, elapsed_ms(start));
  co_return std::move(*response);
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> run_stream(Call call, log::Span span) {
  debug_model_event(kLogTarget, "Gemini streaming request", std::move(call.model));
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await call.client->send_streaming(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpStreamingResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(hosted_status_error(kProvider, call.endpoint, answer.status,
                                                  answer.headers, std::nullopt, "model not found"));
  }
  if (span) span.record("duration_ms", std::to_string(elapsed_ms(start)));
  co_return std::make_unique<EventChunkStream<GeminiStreamState>>(std::move(answer.body));
}

}  // namespace

llm::Result<std::shared_ptr<GeminiProvider>> GeminiProvider::create(
    const ProviderOptions& options) {
  auto key = resolve_api_key(kProvider, options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string base_url = options.base_url ? *options.base_url : std::string(kGeminiDefaultBaseUrl);
  if (!key->empty()) warn_if_plaintext_credential(kProvider, base_url);
  return std::make_shared<GeminiProvider>(
      std::move(*key), std::move(base_url),
      options.model ? *options.model : std::string(kGeminiDefaultModel), build_http_client());
}

GeminiProvider::GeminiProvider(std::string api_key, std::string base_url, std::string model,
                               http::SharedHttpClient client)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      client_(std::move(client)) {}

std::optional<core::RetryConfig> GeminiProvider::retry_config() const {
  if (!retry_) return std::nullopt;
  return *retry_;
}

std::shared_ptr<GeminiProvider> GeminiProvider::with_retry_config(core::RetryConfig config) const {
  auto copy = std::make_shared<GeminiProvider>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

llm::Result<http::HttpRequest> GeminiProvider::build_http_request(std::string url,
                                                                  const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = std::move(url);
  if (!api_key_.empty()) request.headers.emplace_back("x-goog-api-key", api_key_);
  return with_json_body(std::move(request), body);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> GeminiProvider::complete(
    llm::CompletionRequest request) {
  std::string model = request.model.value_or(model_);
  log::Span span = open_complete_span(kLogTarget, kProvider, model);
  if (auto checked = check_gemini_model_id(model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::string url = gemini_completion_url(base_url_, model);
  auto http_request = build_http_request(url, build_gemini_request_body(request));
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  Call call{client_, std::move(*http_request), std::move(url), std::move(model)};
  auto work = run_complete(std::move(call), span);
  co_return co_await rt::in_span(span, std::move(work));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> GeminiProvider::stream(
    llm::CompletionRequest request) {
  std::string model = request.model.value_or(model_);
  log::Span span = open_stream_span(kLogTarget, kProvider, model);
  if (auto checked = check_gemini_model_id(model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::string url = gemini_streaming_url(base_url_, model);
  auto http_request = build_http_request(url, build_gemini_request_body(request));
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  Call call{client_, std::move(*http_request), std::move(url), std::move(model)};
  auto work = run_stream(std::move(call), span);
  co_return co_await rt::in_span(span, std::move(work));
}

}  // namespace vornex::providers
