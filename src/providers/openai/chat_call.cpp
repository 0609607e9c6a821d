// The chat-completions family of the one hosted call path, and its status errors.
#include "providers/openai/chat_call.h"

#include "providers/common/call_span.h"
#include "providers/common/hosted_call.h"
#include "providers/common/http_error.h"
#include "providers/common/http_helpers.h"
#include "providers/openai/internal/sse_stream.h"
#include "runtime/in_span.h"

namespace vornex::providers::openai {

// Turns one prepared chat request into a reply or a chunk stream, and failed HTTP statuses into
// typed errors. complete_chat and stream_chat each open a span, pack the call's name, URL, note
// and mapping into a ChatFamily, and hand that with the request to the shared send_completion or
// send_stream. The family's hooks lead back here: status_error forwards to chat_status_error, read
// decodes a whole body, and open wraps a streaming one. chat_status_error keeps no state, so
// embedding calls use it directly.
llm::VornexError chat_status_error(std::string provider, std::string_view url, std::uint16_t status,
                                   const http::HttpHeaders& headers, const http::Bytes* body) {
  switch (status) {
    case 401:
      return llm::VornexError::auth("authentication failed");
    case 404:
      // A null body means nothing was read, which differs from an empty one: only null selects the
      // fixed text.
      return llm::CompletionFailure{llm::CompletionFailure::Kind::ModelNotFound,
                                    body ? http::body_text(*body) : std::string("model not found")};
    case 429:
      return llm::VornexError::rate_limit(parse_retry_after_header(headers));
    default:
      // The two calls differ only in whether body text is passed on; without a body there is no
      // pointer to view.
      if (body == nullptr)
        return provider_http_error_from_status(std::move(provider), url, status, headers);
      return provider_http_error_from_response(
          std::move(provider), url, status, headers,
          std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  }
}

namespace {

/// The chat-completions family: one call's provider name, debug note and reply mapping.
struct ChatFamily {
  std::string provider;
  std::string_view log_target;
  std::string url;
  RequestNote note_;
  ReplyMapping mapping;

  // The flag is ignored: the note was fixed by the caller before the call began.
  void note(bool) const { log::event(log::Level::Debug, log_target, note_.message, note_.fields); }
  llm::VornexError status_error(std::uint16_t status, const http::HttpHeaders& headers,
                                const http::Bytes* body) const {
    return chat_status_error(provider, url, status, headers, body);
  }
  llm::Result<llm::CompletionResponse> read(std::string_view body) const {
    // Text that does not decode becomes an InvalidResponse failure carrying the decoder's message,
    // so a 200 with a broken body still ends as an error value.
    auto decoded = decode_chat_response(body);
    if (!decoded) {
      return std::unexpected(llm::VornexError(llm::CompletionFailure{
          llm::CompletionFailure::Kind::InvalidResponse, decoded.error().message()}));
    }
    return map_chat_response(std::move(*decoded), mapping);
  }
  llm::ChunkStreamPtr open(http::HttpBodyStream body) const {
    // The stream takes over the body, and receives the mapping by value because it may outlive
    // this family.
    return std::make_unique<OaiSseStream>(std::move(body), mapping);
  }
};

}  // namespace

rt::awaitable<llm::Result<llm::CompletionResponse>> complete_chat(ChatEndpoint endpoint,
                                                                  http::HttpRequest request,
                                                                  ReplyMapping mapping,
                                                                  std::string span_model,
                                                                  RequestNote note) {
  // Opened before endpoint.provider is moved into the family below, since the span still needs the
  // name.
  log::Span span = open_complete_span(endpoint.log_target, endpoint.provider, span_model);
  // Copied because the request is moved into the send, while status errors still have to name the
  // URL.
  std::string url = request.url;
  ChatFamily family{std::move(endpoint.provider), endpoint.log_target, std::move(url),
                    std::move(note), mapping};
  // As a local of this coroutine, the span lasts until the awaited result is back.
  co_return co_await rt::in_span(
      span,
      send_completion(std::move(family), std::move(endpoint.client), std::move(request), span));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_chat(ChatEndpoint endpoint,
                                                            http::HttpRequest request,
                                                            ReplyMapping mapping,
                                                            std::string span_model,
                                                            RequestNote note) {
  // As in complete_chat, the span and the URL copy must come before the moves below.
  log::Span span = open_stream_span(endpoint.log_target, endpoint.provider, span_model);
  std::string url = request.url;
  ChatFamily family{std::move(endpoint.provider), endpoint.log_target, std::move(url),
                    std::move(note), mapping};
  co_return co_await rt::in_span(
      span, send_stream(std::move(family), std::move(endpoint.client), std::move(request), span));
}

}  // namespace vornex::providers::openai
