// Token estimate and eviction of the chat window.
#include "llm/chat_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornex::llm {

// Estimates tokens from byte counts and drops older messages once the estimate passes the budget.
// The estimates nest: text feeds message, message feeds list, and the window recounts its list on
// every call instead of caching a total, so no count goes stale after an erase. At 3.5 bytes per
// token, a 10-byte text gives 3, its message 7, and a window holding only that message 10.
std::uint64_t estimate_text_tokens(std::string_view text, double chars_per_token) {
  const double raw = std::ceil(static_cast<double>(text.size()) / chars_per_token);
  // The bound is 2^64: casting a double that large to 64 bits is undefined, so it saturates first.
  if (raw >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return raw > 0 ? static_cast<std::uint64_t>(raw) : 0;  // NaN and negatives give 0
}

std::uint64_t estimate_message_tokens(const ChatMessage& message, double chars_per_token) {
  std::uint64_t tokens = 0;
  if (const auto text = message_content_text(message.content)) {
    tokens = estimate_text_tokens(*text, chars_per_token);
  }
  return tokens > std::numeric_limits<std::uint64_t>::max() - 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : tokens + 4;  // per-message overhead
}

std::uint64_t estimate_messages_tokens(std::span<const ChatMessage> messages, double chars_per_token) {
  std::uint64_t total = 3;
  for (const auto& m : messages) {
    const std::uint64_t t = estimate_message_tokens(m, chars_per_token);
    total = t > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + t;
  }
  return total;
}

std::uint64_t ChatWindow::token_count() const { return estimate_messages_tokens(messages_, chars_per_token_); }

std::uint64_t ChatWindow::remaining_tokens() const {
  const std::uint64_t used = token_count();
  // Compared before subtracting, because the unsigned difference would wrap when over budget.
  return used >= max_tokens_ ? 0 : max_tokens_ - used;
}

void ChatWindow::add(ChatMessage message) {
  messages_.push_back(std::move(message));
  // A total equal to the budget is kept. The message just added is itself a candidate once only
  // system messages precede it.
  while (token_count() > max_tokens_) {
    auto oldest = std::find_if(messages_.begin(), messages_.end(),
                               [](const ChatMessage& m) { return m.role != Role::System; });
    if (oldest == messages_.end()) return;  // only system messages left: stay over budget
    messages_.erase(oldest);
    if (messages_.empty()) return;
  }
}

std::string ChatWindow::repr() const {
  return "ChatWindow(messages=" + std::to_string(messages_.size()) +
         ", tokens=" + std::to_string(token_count()) + ")";
}

}  // namespace vornex::llm
