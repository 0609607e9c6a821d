// The chat exchange: span, debug event, send, status mapping, decoding, mapping, span fields.
#include "providers/openai/chat_call.h"

#include "providers/common/http_error.h"
#include "providers/common/http_helpers.h"
#include "providers/openai/internal/sse_stream.h"
#include "runtime/in_span.h"

namespace vornex::providers::openai {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

llm::VornexError chat_status_error(std::string provider, std::string_view url, std::uint16_t status,
                                   const http::HttpHeaders& headers, const http::Bytes* body) {
  switch (status) {
    case 401:
      return llm::VornexError::auth("authentication failed");
    case 404:
      return llm::CompletionFailure{llm::CompletionFailure::Kind::ModelNotFound,
                                    body ? http::body_text(*body) : std::string("model not found")};
    case 429:
      return llm::VornexError::rate_limit(parse_retry_after_header(headers));
    default:
      if (body == nullptr)
        return provider_http_error_from_status(std::move(provider), url, status, headers);
      return provider_http_error_from_response(
          std::move(provider), url, status, headers,
          std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  }
}

namespace {

void debug_note(std::string_view target, const RequestNote& note) {
  log::event(log::Level::Debug, target, note.message, note.fields);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> complete_in_span(
    log::Span span, ChatEndpoint endpoint, http::HttpRequest request, ReplyMapping mapping,
    RequestNote note, std::chrono::steady_clock::time_point start) {
  debug_note(endpoint.log_target, note);
  std::string url = request.url;
  auto sent = co_await endpoint.client->send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  http::HttpResponse& response = *sent;
  if (response.status < 200 || response.status > 299) {
    co_return std::unexpected(chat_status_error(std::move(endpoint.provider), url, response.status,
                                                response.headers, &response.body));
  }
  auto decoded = decode_chat_response(
      std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  if (!decoded) {
    co_return std::unexpected(llm::VornexError(llm::CompletionFailure{
        llm::CompletionFailure::Kind::InvalidResponse, decoded.error().message()}));
  }
  auto mapped = map_chat_response(std::move(*decoded), mapping);
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  if (span) {
    span.record_u64("duration_ms", elapsed_ms(start));
    if (const auto& usage = mapped->usage) {
      span.record_u64("prompt_tokens", usage->prompt_tokens);
      span.record_u64("completion_tokens", usage->completion_tokens);
      span.record_u64("total_tokens", usage->total_tokens);
    }
    if (mapped->finish_reason) span.record("finish_reason", *mapped->finish_reason);
  }
  co_return std::move(*mapped);
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_in_span(
    log::Span span, ChatEndpoint endpoint, http::HttpRequest request, ReplyMapping mapping,
    RequestNote note, std::chrono::steady_clock::time_point start) {
  debug_note(endpoint.log_target, note);
  std::string url = request.url;
  auto sent = co_await endpoint.client->send_streaming(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(
        chat_status_error(std::move(endpoint.provider), url, sent->status, sent->headers, nullptr));
  }
  if (span) span.record_u64("duration_ms", elapsed_ms(start));
  co_return std::make_unique<OaiSseStream>(std::move(sent->body), mapping);
}

}  // namespace

rt::awaitable<llm::Result<llm::CompletionResponse>> complete_chat(ChatEndpoint endpoint,
                                                                  http::HttpRequest request,
                                                                  ReplyMapping mapping,
                                                                  std::string span_model,
                                                                  RequestNote note) {
  const auto start = std::chrono::steady_clock::now();
  log::Span span = log::open_span(log::Level::Info, endpoint.log_target, "llm.complete", [&] {
    return std::vector<log::SpanField>{
        {"provider", endpoint.provider}, {"model", std::move(span_model)},
        {"prompt_tokens", std::nullopt}, {"completion_tokens", std::nullopt},
        {"total_tokens", std::nullopt},  {"duration_ms", std::nullopt},
        {"finish_reason", std::nullopt}};
  });
  co_return co_await rt::in_span(
      span, complete_in_span(span, std::move(endpoint), std::move(request), mapping,
                             std::move(note), start));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_chat(ChatEndpoint endpoint,
                                                            http::HttpRequest request,
                                                            ReplyMapping mapping,
                                                            std::string span_model,
                                                            RequestNote note) {
  const auto start = std::chrono::steady_clock::now();
  log::Span span = log::open_span(log::Level::Info, endpoint.log_target, "llm.stream", [&] {
    return std::vector<log::SpanField>{{"provider", endpoint.provider},
                                       {"model", std::move(span_model)},
                                       {"duration_ms", std::nullopt},
                                       {"chunk_count", std::nullopt}};
  });
  co_return co_await rt::in_span(span, stream_in_span(span, std::move(endpoint), std::move(request),
                                                      mapping, std::move(note), start));
}

}  // namespace vornex::providers::openai
