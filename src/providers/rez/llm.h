// rez language-model calls: the endpoint a request goes to, the three body formats (OpenAI chat,
// Responses, any-llm prompt) and the three reply formats.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "llm/message.h"
#include "llm/model.h"
#include "llm/request.h"
#include "serde/json_value.h"

namespace vornex::providers::rez {

/// The endpoint of one request: a configured family, or a media variant of a prompt family.
struct LlmRoute {
  enum class Kind : std::uint8_t {
    OpenAiChat,
    OpenAiResponses,
    OpenAiEmbeddings,
    OpenRouter,
    AnyLlm,
    Vision,
    Audio,
    Video
  };
  Kind kind = Kind::OpenAiChat;
  bool any_llm = false;  // media variants: the any-llm family rather than the router's
  bool enterprise = false;
  bool operator==(const LlmRoute&) const = default;
};

enum class BodyFormat : std::uint8_t { Chat, Responses, Prompt };

/// The route of `messages` from the configured route: prompt families move to their video,
/// audio or vision variant (first match) when the messages carry such media.
LlmRoute resolve_route(LlmRoute configured, bool auto_route_modality,
                       const std::vector<llm::ChatMessage>& messages);
/// "openrouter/router/openai/v1/chat/completions", "rez-ai/any-llm/vision/enterprise", ...
std::string route_path(const LlmRoute& route);
BodyFormat body_format(const LlmRoute& route);

/// The body of `request` in the route's format; "model" is the request's model or `model`.
json::Value build_llm_body(const std::string& model, const llm::CompletionRequest& request,
                           const LlmRoute& route);
json::Value build_responses_body(const std::string& model, const llm::CompletionRequest& request);
json::Value build_prompt_body(const std::string& model, const llm::CompletionRequest& request,
                              LlmRoute::Kind modality);

/// The reply of a call in the route's format; the model is `fallback_model` unless a chat reply
/// names one.
llm::Result<llm::CompletionResponse> parse_llm_response(const LlmRoute& route,
                                                        const std::string& fallback_model,
                                                        const json::Value& reply);

/// A streamed answer of the prompt format (cumulative "output" events) or of the Responses
/// format (typed events) over a response body.
llm::ChunkStreamPtr prompt_stream(http::HttpBodyStream body);
llm::ChunkStreamPtr responses_stream(http::HttpBodyStream body);

}  // namespace vornex::providers::rez
