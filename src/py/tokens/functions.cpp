// Module functions of token estimates and context windows.
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "llm/chat_window.h"
#include "py/additions.h"
#include "py/bind.h"
#include "tokens/counter.h"

namespace vornex::py {
namespace {

std::uint64_t estimate_tokens(std::string text, std::uint64_t /*context_size*/) {
  return llm::estimate_text_tokens(text, 3.5);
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
nb::object make_get_context_window() {
  return bind::function<&get_context_window>(
      "get_context_window", nb::arg("model"),
      "Best-effort context window size for a model id.\n\n"
      "Falls back to 128 000 when the model string does not match any known\npattern.");
}

const bool registered = register_additions({
    {"estimate_tokens", &bind::function_getter<&make_estimate_tokens>},
    {"get_context_window", &bind::function_getter<&make_get_context_window>},
});

}  // namespace
}  // namespace vornex::py
