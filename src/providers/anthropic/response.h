// The answer records of an Anthropic Messages call and their mapping onto a completion response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/error.h"
#include "llm/response.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::providers {

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

namespace content_block {
struct Text {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  json::Value input;
};
struct Thinking {
  std::string thinking;
  std::optional<std::string> signature;
};
struct RedactedThinking {
  std::string data;
};
}  // namespace content_block

/// One block of an answer's content, tagged by its "type".
using ContentBlock = std::variant<content_block::Text, content_block::ToolUse,
                                  content_block::Thinking, content_block::RedactedThinking>;

struct AnthropicResponse {
  std::vector<ContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<AnthropicUsage> usage;
};

constexpr auto serde_schema(serde::tag_t<AnthropicUsage>) {
  using T = AnthropicUsage;
  return serde::record<T>("AnthropicUsage", serde::field("input_tokens", &T::input_tokens),
                          serde::field("output_tokens", &T::output_tokens));
}

namespace content_block {
constexpr auto serde_schema(serde::tag_t<Text>) {
  return serde::record<Text>("Text", serde::field("text", &Text::text));
}
constexpr auto serde_schema(serde::tag_t<ToolUse>) {
  return serde::record<ToolUse>("ToolUse", serde::field("id", &ToolUse::id),
                                serde::field("name", &ToolUse::name),
                                serde::field("input", &ToolUse::input));
}
constexpr auto serde_schema(serde::tag_t<Thinking>) {
  return serde::record<Thinking>("Thinking", serde::field("thinking", &Thinking::thinking),
                                 serde::field("signature", &Thinking::signature));
}
constexpr auto serde_schema(serde::tag_t<RedactedThinking>) {
  return serde::record<RedactedThinking>("RedactedThinking",
                                         serde::field("data", &RedactedThinking::data));
}
constexpr auto serde_schema(serde::tag_t<ContentBlock>) {
  return serde::internally_tagged<ContentBlock>(
      "ContentBlock", "type", serde::Rename::SnakeCase, serde::alt<Text>("Text"),
      serde::alt<ToolUse>("ToolUse"), serde::alt<Thinking>("Thinking"),
      serde::alt<RedactedThinking>("RedactedThinking"));
}
}  // namespace content_block

constexpr auto serde_schema(serde::tag_t<AnthropicResponse>) {
  using T = AnthropicResponse;
  return serde::record<T>(
      "AnthropicResponse", serde::field("content", &T::content), serde::field("model", &T::model),
      serde::field("stop_reason", &T::stop_reason), serde::field("usage", &T::usage));
}

/// Reads a successful answer body; a failure is the "invalid response" completion error
/// whose text is the serialisation error of the reader's message.
std::expected<AnthropicResponse, llm::VornexError> read_anthropic_response(std::string_view body);

/// The completion response of an answer: texts joined, tool calls, reasoning, usage. The cost
/// is left for the caller, who knows the prices.
llm::CompletionResponse anthropic_completion_response(AnthropicResponse answer);

/// The token counts of a usage record; the total saturates.
llm::TokenUsage token_usage_of(const AnthropicUsage& usage);

}  // namespace vornex::providers
