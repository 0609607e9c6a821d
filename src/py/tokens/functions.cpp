// Module functions of token estimates and context windows.
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "llm/chat_window.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/llm/message.h"
#include "tokens/counter.h"

namespace vornex::py {
namespace {

// Exposes three estimates to Python: tokens of a text, tokens of a message list, and the window
// size of a model. Each `make_` function binds one of them under its Python name with argument
// names, defaults and docstring, and the table at the end pairs that name with a getter. Both
// token estimates hand the engine the same 3.5 characters per token, so their results are on one
// scale: the 13 characters of "Hello, world!" give 13 / 3.5 = 3.7, documented as 4.
std::uint64_t estimate_tokens(std::string text, std::uint64_t /*context_size*/) {
  return llm::estimate_text_tokens(text, 3.5);
}

std::uint64_t count_message_tokens(std::vector<PyChatMessage> messages,
                                   std::uint64_t /*context_size*/) {
  // The engine wants its own message type, so the values are moved out of the wrappers. `messages`
  // is a by-value parameter, so the moves empty only this call's elements.
  std::vector<llm::ChatMessage> engine;
  engine.reserve(messages.size());
  for (auto& m : messages) engine.push_back(std::move(m.value));
  return llm::estimate_messages_tokens(engine, 3.5);
}

std::uint64_t get_context_window(std::string model) { return tokens::context_window_for_model(model); }

nb::object make_estimate_tokens() {
  return bind::function<&estimate_tokens>(
      "estimate_tokens", nb::arg("text"), nb::arg("context_size") = 128000,
      "Estimate the number of tokens in a text string.\n\n"
      "Uses a lightweight heuristic of approximately 3.5 characters per token that works\n"
      "everywhere without external data files.\n\n"
      "Example::\n\n"
      "    estimate_tokens(\"Hello, world!\")  # 4\n");
}
nb::object make_count_message_tokens() {
  return bind::function<&count_message_tokens>(
      "count_message_tokens", nb::arg("messages"), nb::arg("context_size") = 128000,
      "Estimate the number of tokens for a list of chat messages.\n\n"
      "Includes per-message overhead tokens (role markers, separators, etc.) in addition to\n"
      "the content tokens.");
}
nb::object make_get_context_window() {
  return bind::function<&get_context_window>(
      "get_context_window", nb::arg("model"),
      "Best-effort context window size for a model id.\n\n"
      "Falls back to 128 000 when the model string does not match any known\npattern.");
}

// The initializer calls `register_additions` when the library is loaded. The table holds getter
// addresses rather than finished Python objects.
const bool registered = register_additions({
    {"estimate_tokens", &bind::function_getter<&make_estimate_tokens>},
    {"count_message_tokens", &bind::function_getter<&make_count_message_tokens>},
    {"get_context_window", &bind::function_getter<&make_get_context_window>},
});

}  // namespace
}  // namespace vornex::py
