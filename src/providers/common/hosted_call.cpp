// The shared call path of the Anthropic and Gemini providers.
#include "providers/common/hosted_call.h"

#include <chrono>

#include "providers/common/api_key.h"
#include "providers/common/call_span.h"
#include "providers/common/cost.h"
#include "providers/common/status_error.h"
#include "providers/common/url.h"
#include "runtime/in_span.h"

namespace vornex::providers {

namespace {

// The service is taken by value: the frame outlives the caller's reference.
rt::awaitable<llm::Result<llm::CompletionResponse>> run_complete(HostedService service,
                                                                 HostedCall call, log::Span span) {
  debug_model_event(service.log_target, service.completion_message, std::move(call.model));
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await call.client->send(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpResponse& answer = *sent;
  const std::string_view body(reinterpret_cast<const char*>(answer.body.data()),
                              answer.body.size());
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(hosted_status_error(service.provider, call.endpoint, answer.status,
                                                  answer.headers, body, service.stream_not_found));
  }
  auto response = service.read_completion(body);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->usage) {
    response->cost = completion_cost(response->model, response->usage->prompt_tokens,
                                     response->usage->completion_tokens);
  }
  record_completion(span, *response, elapsed_ms(start));
  co_return std::move(*response);
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> run_stream(HostedService service, HostedCall call,
                                                           log::Span span) {
  debug_model_event(service.log_target, service.streaming_message, std::move(call.model));
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await call.client->send_streaming(std::move(call.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpStreamingResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299) {
    co_return std::unexpected(hosted_status_error(service.provider, call.endpoint, answer.status,
                                                  answer.headers, std::nullopt,
                                                  service.stream_not_found));
  }
  if (span) span.record("duration_ms", std::to_string(elapsed_ms(start)));
  co_return service.open_stream(std::move(answer.body));
}

}  // namespace

llm::Result<HostedSettings> hosted_settings(std::string_view provider,
                                            const ProviderOptions& options,
                                            std::string_view default_base_url,
                                            std::string_view default_model) {
  auto key = resolve_api_key(provider, options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string base_url = options.base_url ? *options.base_url : std::string(default_base_url);
  if (!key->empty()) warn_if_plaintext_credential(provider, base_url);
  return HostedSettings{std::move(*key), std::move(base_url),
                        options.model ? *options.model : std::string(default_model)};
}

rt::awaitable<llm::Result<llm::CompletionResponse>> complete_hosted(const HostedService& service,
                                                                    HostedCall call,
                                                                    log::Span span) {
  auto work = run_complete(service, std::move(call), span);
  return rt::in_span(span, std::move(work));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_hosted(const HostedService& service,
                                                              HostedCall call, log::Span span) {
  auto work = run_stream(service, std::move(call), span);
  return rt::in_span(span, std::move(work));
}

}  // namespace vornex::providers
