// The one call path of the hosted providers: send, map a failed status, read the answer or open
// the event stream, and record the call on its span. A family of services (OpenAI chat
// completions, Anthropic, Gemini) gives its own status errors, answers and streams.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/model.h"
#include "providers/common/call_span.h"
#include "providers/common/http_helpers.h"
#include "runtime/in_span.h"
#include "runtime/log.h"

namespace vornex::providers {

/// What a hosted provider is built from.
struct HostedSettings {
  std::string api_key;
  std::string base_url;
  std::string model;
};

/// The settings of `options`: the key given (an empty one sends none) or the service's variable,
/// the base URL and default model given or the service's own, with a warning for a key sent in
/// plain text. Fails only without a key.
llm::Result<HostedSettings> hosted_settings(std::string_view provider,
                                            const ProviderOptions& options,
                                            std::string_view default_base_url,
                                            std::string_view default_model);

/// What one call needs after its first suspension: the provider may be dropped meanwhile.
struct HostedCall {
  http::SharedHttpClient client;
  http::HttpRequest request;
  std::string endpoint;
  std::string model;  // what the debug event names
};

/// How one service names its calls and reads its answers. The strings outlive every call.
struct HostedService {
  std::string_view provider;
  std::string_view log_target;
  std::string_view completion_message;  // the debug event of a completion
  std::string_view streaming_message;   // the debug event of a stream
  std::string_view stream_not_found;    // see hosted_status_error
  /// The completion of a successful answer's body.
  llm::Result<llm::CompletionResponse> (*read_completion)(std::string_view body);
  /// The chunk stream of a successful streamed answer.
  llm::ChunkStreamPtr (*open_stream)(http::HttpBodyStream body);
};

/// The one path: the family's debug event, the send, a non-2xx status as the family's error, then
/// the answer read (and recorded on `span` with the call's duration in whole milliseconds) or the
/// stream opened (the time to its head recorded the same way). `Family` has
///   void note(bool stream) const;                        // the debug event before sending
///   llm::VornexError status_error(std::uint16_t, const http::HttpHeaders&,
///                                 const http::Bytes* body) const;  // body: none when streamed
///   llm::Result<llm::CompletionResponse> read(std::string_view body) const;
///   llm::ChunkStreamPtr open(http::HttpBodyStream body) const;
/// and is taken by value: the frame outlives the caller.
template <class Family>
rt::awaitable<llm::Result<llm::CompletionResponse>> send_completion(Family family,
                                                                    http::SharedHttpClient client,
                                                                    http::HttpRequest request,
                                                                    log::Span span) {
  family.note(false);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  http::HttpResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299)
    co_return std::unexpected(family.status_error(answer.status, answer.headers, &answer.body));
  auto response = family.read(
      std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
  if (!response) co_return std::unexpected(std::move(response.error()));
  record_completion(span, *response, elapsed_ms(start));
  co_return std::move(*response);
}

template <class Family>
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> send_stream(Family family,
                                                            http::SharedHttpClient client,
                                                            http::HttpRequest request,
                                                            log::Span span) {
  family.note(true);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client->send_streaming(std::move(request));
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  http::HttpStreamingResponse& answer = *sent;
  if (answer.status < 200 || answer.status > 299)
    co_return std::unexpected(family.status_error(answer.status, answer.headers, nullptr));
  if (span) span.record_u64("duration_ms", elapsed_ms(start));
  co_return family.open(std::move(answer.body));
}

/// Sends the call inside `span`; a non-2xx status is the service's status error, an answer gets
/// its cost from the usage and is recorded on the span with the call's duration.
rt::awaitable<llm::Result<llm::CompletionResponse>> complete_hosted(const HostedService& service,
                                                                    HostedCall call,
                                                                    log::Span span);

/// Sends the call inside `span`; a non-2xx status is the service's status error, otherwise the
/// stream of the answer's body, with the time to open it recorded on the span.
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_hosted(const HostedService& service,
                                                              HostedCall call, log::Span span);

}  // namespace vornex::providers
