// One chat-completions exchange, shared by the OpenAI, OpenAI-compatible and Azure providers:
// the span, the send, the status mapping and the reply mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "llm/model.h"
#include "providers/openai/response_map.h"
#include "runtime/log.h"

namespace vornex::providers::openai {

/// Who is called, for spans, logs and errors.
struct ChatEndpoint {
  http::SharedHttpClient client;
  std::string provider;         // "openai", "azure", or a compatible provider's name
  std::string_view log_target;  // static text
};

/// What the DEBUG event before sending says.
struct RequestNote {
  std::string_view message;  // static text
  std::vector<log::Field> fields;
};

/// The error of a failed chat or embedding answer: 401 authentication, 404 model not found
/// (with the body text, or "model not found" when the body was not read), 429 rate limit with
/// Retry-After, any other status a ProviderHttp error.
llm::VornexError chat_status_error(std::string provider, std::string_view url, std::uint16_t status,
                                   const http::HttpHeaders& headers, const http::Bytes* body);

/// Sends a prepared request, maps the reply; opens the "llm.complete" span with `span_model`.
rt::awaitable<llm::Result<llm::CompletionResponse>> complete_chat(ChatEndpoint endpoint,
                                                                  http::HttpRequest request,
                                                                  ReplyMapping mapping,
                                                                  std::string span_model,
                                                                  RequestNote note);

/// Sends a prepared streaming request and returns the chunk stream once the head has arrived;
/// opens the "llm.stream" span with `span_model`.
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_chat(ChatEndpoint endpoint,
                                                            http::HttpRequest request,
                                                            ReplyMapping mapping,
                                                            std::string span_model,
                                                            RequestNote note);

/// An operation that yields `error` (for failures found before anything is sent).
template <class T>
rt::awaitable<llm::Result<T>> failed(llm::VornexError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace vornex::providers::openai
