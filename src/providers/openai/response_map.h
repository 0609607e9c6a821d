// Decoded chat-completions replies onto the shared data model.
#pragma once

#include <string_view>
#include <vector>

#include "llm/error.h"
#include "llm/response.h"
#include "providers/openai/internal/records.h"

namespace vornex::providers::openai {

/// How much of a reply a provider takes: the OpenAI and Azure providers leave out reasoning,
/// citations and reasoning tokens; the compatible provider maps them.
enum class ReplyMapping { OpenAi, Compat };

/// The first choice of `reply` as a response, with the cost from the pricing registry; "empty
/// choices array" when there is none.
std::expected<llm::CompletionResponse, llm::VornexError> map_chat_response(OaiResponse reply,
                                                                           ReplyMapping mapping);

/// The token counts of a reply or a streamed chunk (reasoning tokens only for `Compat`).
llm::TokenUsage map_usage(const OaiUsage& usage, ReplyMapping mapping);

/// Tool-call arguments: the parsed JSON value, or, when the text is not JSON, the raw text as a
/// JSON string (with a warning naming the tool), so nothing the model wrote is lost.
json::Value parse_tool_arguments(std::string_view text, std::string_view tool_name);

/// Citation entries: a string is the URL; an object gives "url", "title" and "snippet"; any
/// other value its compact JSON text as the URL. Each keeps the entry as its metadata.
std::vector<llm::Citation> map_citations(std::vector<json::Value> entries);

}  // namespace vornex::providers::openai
