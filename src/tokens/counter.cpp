// Model profiles of the exact counter, the context-window table and the message totals.
#include "tokens/counter.h"

#include <limits>
#include <string>

#include "llm/chat_window.h"
#include "serde/serde.h"
#include "tokens/encodings.h"

namespace vornex::tokens {

namespace {

// Turns a model name into a token counter, and a message list into a total and a remaining budget.
// The factory resolves the name to an encoding and a context window, and the counter it returns
// holds both, while the estimate counter passes its own ratio to the llm estimators. Both kinds of
// counter finish with the same clamped subtraction, so a full context gives 0 and not a wrapped
// number.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // The test subtracts, so it cannot itself overflow: with a = max - 2 and b = 5, 5 > 2 holds and
  // the result is max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t remaining(std::uint64_t context, std::uint64_t used) { return used >= context ? 0 : context - used; }

}  // namespace

std::uint64_t context_window_for_model(std::string_view model) {
  static constexpr std::pair<std::string_view, std::uint64_t> kMarkers[] = {
      {"gpt-4.1", 1048576}, {"gpt-4o", 128000},        {"o3", 200000},         {"o4", 200000},
      {"claude", 200000},   {"gemini-2.5", 1048576}, {"gemini-2.0", 1048576},
  };
  for (const auto& [marker, size] : kMarkers) {
    // The marker may sit anywhere in the name: "ft:gpt-4.1-mini" gives 1048576, while
    // "gpt-4-turbo" contains no marker and falls through to the default.
    if (model.find(marker) != std::string_view::npos) return size;
  }
  return 128000;
}

std::uint64_t EstimateCounter::count_tokens(std::string_view text) const {
  return llm::estimate_text_tokens(text, chars_per_token);
}

std::uint64_t EstimateCounter::count_message_tokens(std::span<const llm::ChatMessage> messages) const {
  return llm::estimate_messages_tokens(messages, chars_per_token);
}

std::uint64_t EstimateCounter::remaining_tokens(std::span<const llm::ChatMessage> messages) const {
  return remaining(context_size, count_message_tokens(messages));
}

std::uint64_t TiktokenCounter::count_message_tokens(std::span<const llm::ChatMessage> messages) const {
  // With an overhead of 3, a single message whose role takes 1 token and whose text takes 5,
  // without tool data, gives 3 + 1 + 3 + 5 = 12.
  std::uint64_t total = 3;
  for (const auto& m : messages) {
    total = add_saturating(total, count_tokens(llm::role_name(m.role)));
    total = add_saturating(total, static_cast<std::uint64_t>(tokens_per_message_));
    if (const auto text = llm::message_content_text(m.content)) total = add_saturating(total, count_tokens(*text));
    if (m.tool_call_id) total = add_saturating(total, count_tokens(*m.tool_call_id));
    for (const auto& call : m.tool_calls) {
      total = add_saturating(total, count_tokens(call.name));
      // A JSON value always has a compact text; an empty one would only undercount.
      total = add_saturating(total, count_tokens(serde::to_json_text(call.arguments).value_or(std::string())));
    }
  }
  return total;
}

std::uint64_t TiktokenCounter::remaining_tokens(std::span<const llm::ChatMessage> messages) const {
  return remaining(context_size_, count_message_tokens(messages));
}

std::expected<TiktokenCounter, llm::VornexError> new_tiktoken_counter(std::string_view model) {
  const auto name = encoding_name_for_model(model);
  const BytePairEncoding* encoder = name ? encoding(*name) : nullptr;
  // Covers two cases at once: no encoding name for the model, and a name that encoding() does not
  // know.
  if (encoder == nullptr) {
    const std::string id(model);
    return std::unexpected(llm::VornexError::unsupported("Unknown model for token counting: " + id +
                                                         ": No tokenizer found for model " + id));
  }
  const std::int32_t per_message = model.starts_with("gpt-3.5") ? 4 : 3;
  return TiktokenCounter(encoder, context_window_for_model(model), per_message);
}

}  // namespace vornex::tokens
