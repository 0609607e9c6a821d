// A conversation kept within an estimated token budget by evicting its oldest non-system messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.h"

namespace vornex::llm {

/// The estimate of a text: ceil(UTF-8 bytes / chars_per_token), saturating into 64 bits (a
/// negative or not-a-number quotient gives 0).
std::uint64_t estimate_text_tokens(std::string_view text, double chars_per_token);

/// The estimate of one message: 4 for its overhead plus the estimate of its text, if any.
std::uint64_t estimate_message_tokens(const ChatMessage& message, double chars_per_token);

/// The estimate of a message list: 3 for the list plus the estimate of every message, saturating.
std::uint64_t estimate_messages_tokens(std::span<const ChatMessage> messages, double chars_per_token);

class ChatWindow {
 public:
  /// An empty window with this budget, estimating 3.5 text bytes per token.
  explicit ChatWindow(std::size_t max_tokens) : max_tokens_(max_tokens) {}

  /// Appends the message, then evicts the oldest non-system messages until the window fits.
  void add(ChatMessage message);
  /// The kept messages, oldest first.
  const std::vector<ChatMessage>& messages() const { return messages_; }
  void clear() { messages_.clear(); }
  /// 3 plus the estimate of every kept message.
  std::uint64_t token_count() const;
  /// The budget minus the estimate, or 0 when the window is at or over budget.
  std::uint64_t remaining_tokens() const;
  std::size_t size() const { return messages_.size(); }
  std::size_t max_tokens() const { return max_tokens_; }
  double chars_per_token() const { return chars_per_token_; }
  /// "ChatWindow(messages=N, tokens=T)".
  std::string repr() const;

 private:
  std::vector<ChatMessage> messages_;
  std::size_t max_tokens_;
  double chars_per_token_ = 3.5;
};

}  // namespace vornex::llm
