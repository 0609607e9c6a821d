// ChatWindow: a conversation kept within a token budget, over the engine's chat window.
#include "llm/chat_window.h"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/llm/message.h"

namespace vornex::py {

// Presents the engine's chat window to Python as a class that owns one window by value. Messages
// go in through add, which leaves counting and eviction to the engine, and come out as a newly
// built list. The functions below are thin forwards, so the budget rules live in the engine and
// not here, and declare ties them to their Python names.
struct PyChatWindow : Borrowable {
  explicit PyChatWindow(std::uint64_t max_tokens) : value(max_tokens) {}
  // Held by value, so the conversation lives exactly as long as this object, and the budget is set
  // once by the constructor; no binding below changes it.
  llm::ChatWindow value;
};

template <>
struct PyClass<PyChatWindow> {
  static constexpr const char* name = "ChatWindow";
  static constexpr const char* doc =
      "ChatWindow(max_tokens)\n--\n\n"
      "A token-windowed conversation memory.\n\n"
      "Holds a sequence of ``ChatMessage`` objects and automatically evicts the oldest\n"
      "messages (preserving system messages) when the token count exceeds the configured\n"
      "budget.\n\n"
      "Example::\n\n"
      "    window = ChatWindow(max_tokens=4096)\n"
      "    window.add(ChatMessage.system(\"You are helpful.\"))\n"
      "    window.add(ChatMessage.user(\"Hello!\"))\n"
      "    print(window.token_count(), window.remaining_tokens())\n";
  static void declare(nb::class_<PyChatWindow>& cls);
};

namespace {

// The budget is unsigned, so a negative Python number cannot be converted to it.
PyChatWindow make(std::uint64_t max_tokens) {
  return PyChatWindow(max_tokens);
}
// Moves out of the function's own parameter, which is not used again. Eviction may happen inside
// this call, so the length afterwards can be smaller than before.
void add(PyChatWindow& self, PyChatMessage message) {
  self.value.add(std::move(message.value));
}
// The result is converted to a new Python list on each call. Appending to or clearing that list
// leaves the window as it was; changes have to go through add and clear.
std::vector<PyChatMessage> messages(const PyChatWindow& self) {
  return py_chat_messages(self.value.messages());
}
void clear(PyChatWindow& self) {
  self.value.clear();
}
std::uint64_t token_count(const PyChatWindow& self) {
  return self.value.token_count();
}
// The result is unsigned and cannot show an overrun as a negative number: by the documented rule,
// a budget of 100 with 120 tokens held reports 0.
std::uint64_t remaining_tokens(const PyChatWindow& self) {
  return self.value.remaining_tokens();
}
// Counts messages, not tokens. As no __bool__ is bound, Python also uses this for truth tests, so
// an empty window is false in an if statement.
std::uint64_t len(const PyChatWindow& self) {
  return self.value.size();
}
std::string repr(const PyChatWindow& self) {
  return self.value.repr();
}

const bool registered = register_additions({{"ChatWindow", &class_getter<PyChatWindow>}});

}  // namespace

void PyClass<PyChatWindow>::declare(nb::class_<PyChatWindow>& cls) {
  // max_tokens has no default and may be given by position or by name.
  bind::constructor<&make>(cls, nb::arg("max_tokens"));
  bind::method<&add>(cls, "add", nb::arg("message"),
                     "Append a message to the window.\n\n"
                     "If the token count exceeds the budget after adding the message,\n"
                     "the oldest non-system messages are evicted until within budget.\n"
                     "System messages are never evicted.");
  bind::method<&messages>(cls, "messages", "Get the current messages in the window.");
  bind::method<&clear>(cls, "clear", "Remove all messages from the window.");
  bind::method<&token_count>(cls, "token_count",
                             "Estimate the total token count of all messages in the window.");
  bind::method<&remaining_tokens>(
      cls, "remaining_tokens",
      "Return the number of tokens remaining before the budget is reached.\n\n"
      "Returns 0 if already at or over budget.");
  bind::method<&len>(cls, "__len__");
  bind::method<&repr>(cls, "__repr__");
}

}  // namespace vornex::py
