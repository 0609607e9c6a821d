// Reading an Anthropic answer and mapping it onto a completion response.
#include "providers/anthropic/response.h"

#include <algorithm>
#include <limits>

#include "serde/serde.h"

namespace vornex::providers {

// Parses the JSON body of a finished answer into records and flattens its content blocks into the
// common completion response. The caller runs the reader first and passes its result by value to
// the mapper, which moves the strings out of it. Token usage is converted only when the answer has
// it.
std::expected<AnthropicResponse, llm::VornexError> read_anthropic_response(std::string_view body) {
  auto read = serde::from_json_text<AnthropicResponse>(body);
  if (!read) {
    return std::unexpected(
        llm::CompletionFailure{llm::CompletionFailure::Kind::InvalidResponse,
                               llm::VornexError::serialization(read.error().text()).message()});
  }
  return std::move(*read);
}

llm::TokenUsage token_usage_of(const AnthropicUsage& usage) {
  llm::TokenUsage out;
  out.prompt_tokens = usage.input_tokens;
  out.completion_tokens = usage.output_tokens;
  // A total beyond 32 bits saturates instead of wrapping.
  out.total_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{usage.input_tokens} + usage.output_tokens,
                              std::numeric_limits<std::uint32_t>::max()));
  return out;
}

llm::CompletionResponse anthropic_completion_response(AnthropicResponse answer) {
  llm::CompletionResponse out;
  // Stays empty when no text block arrives, which keeps "no text" apart from an empty text.
  std::optional<std::string> content;
  std::string thinking;
  std::optional<std::string> signature;
  bool redacted = false;
  for (auto& block : answer.content) {
    std::visit(
        [&](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, content_block::Text>) {
            // Blocks are joined without a separator: "Hel" and "lo" give "Hello".
            content = content ? *content + b.text : std::move(b.text);
          } else if constexpr (std::is_same_v<B, content_block::ToolUse>) {
            out.tool_calls.push_back({std::move(b.id), std::move(b.name), std::move(b.input)});
          } else if constexpr (std::is_same_v<B, content_block::Thinking>) {
            thinking += b.thinking;
            // With several thinking blocks the texts are concatenated but only the last signature
            // present is kept.
            if (b.signature) signature = std::move(b.signature);
          } else {
            // Only the fact of redaction is recorded; the block's data is not carried over.
            redacted = true;
          }
        },
        block);
  }
  out.content = std::move(content);
  out.model = std::move(answer.model);
  out.finish_reason = std::move(answer.stop_reason);
  if (answer.usage) out.usage = token_usage_of(*answer.usage);
  // A signature alone creates no trace; it takes thinking text or a redacted block.
  if (!thinking.empty() || redacted) {
    out.reasoning = llm::ReasoningTrace{std::move(thinking), std::move(signature), redacted, {}};
  }
  return out;
}

}  // namespace vornex::providers
