// A conversation kept within an estimated token budget by evicting its oldest non-system messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "llm/message.h"

namespace vornex::llm {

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
  std::uint64_t estimate(const ChatMessage& message) const;

  std::vector<ChatMessage> messages_;
  std::size_t max_tokens_;
  double chars_per_token_ = 3.5;
};

}  // namespace vornex::llm
