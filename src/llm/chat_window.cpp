// Token estimate and eviction of the chat window.
#include "llm/chat_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornex::llm {

std::uint64_t ChatWindow::estimate(const ChatMessage& message) const {
  std::uint64_t tokens = 0;
  if (const auto text = message_content_text(message.content)) {
    const double raw = std::ceil(static_cast<double>(text->size()) / chars_per_token_);
    if (raw >= 18446744073709551616.0) {
      tokens = std::numeric_limits<std::uint64_t>::max();
    } else if (raw > 0) {
      tokens = static_cast<std::uint64_t>(raw);
    }
  }
  return tokens + 4;  // per-message overhead
}

std::uint64_t ChatWindow::token_count() const {
  std::uint64_t total = 3;
  for (const auto& m : messages_) total += estimate(m);
  return total;
}

std::uint64_t ChatWindow::remaining_tokens() const {
  const std::uint64_t used = token_count();
  return used >= max_tokens_ ? 0 : max_tokens_ - used;
}

void ChatWindow::add(ChatMessage message) {
  messages_.push_back(std::move(message));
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
