// Token counters: a character-ratio estimate and an exact count with a model's byte-pair
// encoding, for texts and chat-message lists, with the model's context window.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "llm/error.h"
#include "llm/message.h"
#include "tokens/bpe.h"

namespace vornex::tokens {

/// The context window of a model id, by the first marker the id contains (case-sensitive):
/// "gpt-4.1" 1048576, "gpt-4o" 128000, "o3", "o4", "claude" 200000, "gemini-2.5", "gemini-2.0"
/// 1048576; 128000 otherwise.
std::uint64_t context_window_for_model(std::string_view model);

/// Counts by text length: ceil(UTF-8 bytes / chars_per_token); no tokenizer, no data files.
struct EstimateCounter {
  double chars_per_token = 3.5;
  std::uint64_t context_size = 128000;

  std::uint64_t count_tokens(std::string_view text) const;
  /// 3 for the list, plus 4 and the text estimate per message; roles and tool calls not counted.
  std::uint64_t count_message_tokens(std::span<const llm::ChatMessage> messages) const;
  /// The context size minus the message count, never below 0.
  std::uint64_t remaining_tokens(std::span<const llm::ChatMessage> messages) const;
};

/// Counts exactly with the byte-pair encoding of a model.
class TiktokenCounter {
 public:
  std::uint64_t count_tokens(std::string_view text) const { return encoder_->count(text); }
  /// 3 for the list; per message its role word, the per-message overhead, its text, its tool
  /// call id and each tool call's name and compact JSON arguments. Totals saturate.
  std::uint64_t count_message_tokens(std::span<const llm::ChatMessage> messages) const;
  std::uint64_t remaining_tokens(std::span<const llm::ChatMessage> messages) const;
  std::uint64_t context_size() const { return context_size_; }
  std::int32_t tokens_per_message() const { return tokens_per_message_; }
  const BytePairEncoding& encoder() const { return *encoder_; }

 private:
  friend std::expected<TiktokenCounter, llm::VornexError> new_tiktoken_counter(std::string_view model);
  TiktokenCounter(const BytePairEncoding* encoder, std::uint64_t context_size, std::int32_t tokens_per_message)
      : encoder_(encoder), context_size_(context_size), tokens_per_message_(tokens_per_message) {}

  const BytePairEncoding* encoder_;  // built once per process, shared by every counter
  std::uint64_t context_size_;
  std::int32_t tokens_per_message_;
};

/// The counter of a model id; the unsupported kind "Unknown model for token counting: {model}:
/// No tokenizer found for model {model}" when no encoding serves it.
std::expected<TiktokenCounter, llm::VornexError> new_tiktoken_counter(std::string_view model);

}  // namespace vornex::tokens
