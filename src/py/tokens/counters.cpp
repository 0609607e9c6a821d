// The token counter classes: argument checks here, counting in the engine.
#include "py/tokens/counters.h"

#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/extract.h"
#include "py/llm/message.h"
#include "py/llm_glue.h"

namespace vornex::py {
namespace {

/// A sequence of messages, checked as such but handed on as the caller's own object.
struct MessagesArg {
  // A counted reference to the caller's object, so a Python override receives the very object that
  // was passed in and not a list rebuilt from converted messages.
  nb::object messages;
};

}  // namespace

template <>
struct Extract<MessagesArg> {
  // The full conversion runs only for its errors and its result is dropped. A wrong element is
  // thus reported before any Python override is called, at the cost of converting the messages
  // once more than the count itself needs.
  static MessagesArg load(nb::handle h) {
    (void)Extract<std::vector<PyChatMessage>>::load(h);
    // Borrowing adds a reference of its own, so the object stays alive for as long as the argument
    // is held.
    return {nb::borrow(h)};
  }
  static MessagesArg pass(MessagesArg& m) { return std::move(m); }
  // Uses the stub of the message list, so the base class shows the same parameter type as its
  // subclasses.
  static std::string stub() { return Extract<std::vector<PyChatMessage>>::stub(); }
};

namespace {

// Moves each message's value out, keeping order and length. The source vector is left with
// moved-from elements, so callers pass their own by-value parameter and do not read it afterwards.
std::vector<llm::ChatMessage> engine_messages(std::vector<PyChatMessage>& messages) {
  std::vector<llm::ChatMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) out.push_back(std::move(m.value));
  return out;
}

namespace base {

// Being noreturn lets the functions below end without a return value. For context_size the message
// reads: subclass must override context_size().
[[noreturn]] void must_override(const char* method) {
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + method + "()");
}

// The base can be constructed although its counting methods raise, which lets a Python subclass
// create its instances through it.
PyTokenCounter make() { return {}; }
std::uint64_t count_tokens(const PyTokenCounter&, std::string) { must_override("count_tokens"); }
std::uint64_t count_message_tokens(const PyTokenCounter&, std::vector<PyChatMessage>) {
  must_override("count_message_tokens");
}
std::uint64_t context_size(const PyTokenCounter&) { must_override("context_size"); }

/// A subclass's own count and context size, through Python, so that overriding those two is
/// enough; on the base itself the count raises first.
nb::object remaining_tokens(nb::object self, MessagesArg messages) {
  // Looked up on the Python object so that a subclass's override is found. Calling the C++
  // functions above directly would raise for every subclass.
  nb::object used = self.attr("count_message_tokens")(messages.messages);
  nb::object context = self.attr("context_size")();
  // Subtracts as Python objects, so a prompt larger than the context gives a negative number here;
  // unsigned C++ arithmetic would wrap round to a huge value.
  nb::object left = nb::steal(PyNumber_Subtract(context.ptr(), used.ptr()));
  if (!left.is_valid()) throw nb::python_error();
  // The comparison answers 1, 0 or -1 for an error. The error has to be tested first, because -1
  // would count as true in the choice below.
  const int negative = PyObject_RichCompareBool(left.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  // Clamps at zero: a context of 100 with 130 used gives -30 and returns 0, while 40 used returns
  // 60.
  return negative ? nb::int_(0) : left;
}

}  // namespace base

namespace estimate {

// None stands for the default ratio, which keeps the 3.5 in this one place; an explicit ratio is
// stored as given.
PyEstimateCounter make(std::uint64_t context_size, std::optional<double> chars_per_token) {
  PyEstimateCounter out;
  out.value.context_size = context_size;
  out.value.chars_per_token = chars_per_token.value_or(3.5);
  return out;
}
std::uint64_t count_tokens(const PyEstimateCounter& self, std::string text) { return self.value.count_tokens(text); }
std::uint64_t context_size(const PyEstimateCounter& self) { return self.value.context_size; }
// Unlike the tiktoken version, this runs with the interpreter lock held throughout.
std::uint64_t count_message_tokens(const PyEstimateCounter& self,
                                   std::vector<PyChatMessage> messages) {
  return self.value.count_message_tokens(engine_messages(messages));
}
std::uint64_t remaining_tokens(const PyEstimateCounter& self, std::vector<PyChatMessage> messages) {
  return self.value.remaining_tokens(engine_messages(messages));
}

}  // namespace estimate

namespace tiktoken {

PyTiktokenCounter make(std::string model) {
  auto counter = tokens::new_tiktoken_counter(model);
  // Raises before the dereference below, so a Python object is created only around a counter that
  // was really built.
  if (!counter) llm_error_to_py_err(counter.error()).raise();
  return PyTiktokenCounter(*counter);
}
std::uint64_t count_tokens(const PyTiktokenCounter& self, std::string text) {
  // The count runs without the interpreter lock: a long text does not stall other threads.
  nb::gil_scoped_release unlocked;
  // The text is a C++ string owned by this call, so no Python object is touched while unlocked.
  // The guard takes the lock back on return, before the number becomes a Python int.
  return self.value.count_tokens(text);
}
std::uint64_t context_size(const PyTiktokenCounter& self) { return self.value.context_size(); }
std::uint64_t count_message_tokens(const PyTiktokenCounter& self,
                                   std::vector<PyChatMessage> messages) {
  // Conversion comes before the lock is released, so the unlocked part works on engine messages
  // alone. The guard is declared after this vector and is destroyed before it, so the lock is held
  // again when the messages are freed.
  const std::vector<llm::ChatMessage> engine = engine_messages(messages);
  nb::gil_scoped_release unlocked;
  return self.value.count_message_tokens(engine);
}
std::uint64_t remaining_tokens(const PyTiktokenCounter& self, std::vector<PyChatMessage> messages) {
  // Keeps the same order as count_message_tokens: convert with the lock, then count without it.
  const std::vector<llm::ChatMessage> engine = engine_messages(messages);
  nb::gil_scoped_release unlocked;
  return self.value.remaining_tokens(engine);
}

}  // namespace tiktoken

// These texts are shared by all three classes so that their help stays the same.
constexpr const char* kCountTokensDoc = "Count tokens in a raw text string.";
constexpr const char* kContextSizeDoc = "Maximum context window size (tokens) for the model this counter targets.";
constexpr const char* kCountMessagesDoc =
    "Count tokens for a list of chat messages, including per-message overhead.";
constexpr const char* kRemainingDoc = "Number of tokens remaining after the given prompt.";

}  // namespace

void PyClass<PyTokenCounter>::declare(nb::class_<PyTokenCounter>& cls) {
  bind::constructor<&base::make>(cls);
  bind::method<&base::count_tokens>(cls, "count_tokens", nb::arg("_text"), kCountTokensDoc);
  bind::method<&base::count_message_tokens>(cls, "count_message_tokens", nb::arg("_messages"),
                                            kCountMessagesDoc);
  bind::method<&base::context_size>(cls, "context_size", kContextSizeDoc);
  // Binds the version that goes through Python, so a subclass that overrides the message count and
  // the context size gets this method for free.
  bind::method<&base::remaining_tokens>(cls, "remaining_tokens", nb::arg("messages"),
                                        kRemainingDoc);
}

void PyClass<PyEstimateCounter>::declare(nb::class_<PyEstimateCounter, PyTokenCounter>& cls) {
  // EstimateCounter() therefore means a context of 128000 tokens and, through None, a ratio of
  // 3.5.
  bind::constructor<&estimate::make>(cls, nb::arg("context_size") = 128000,
                                     nb::arg("chars_per_token").none() = nb::none());
  bind::method<&estimate::count_tokens>(cls, "count_tokens", nb::arg("text"), kCountTokensDoc);
  bind::method<&estimate::count_message_tokens>(cls, "count_message_tokens", nb::arg("messages"),
                                                kCountMessagesDoc);
  bind::method<&estimate::context_size>(cls, "context_size", kContextSizeDoc);
  // Bound again on the subclass so that it runs in the engine and does not take the base's route
  // through Python attribute calls.
  bind::method<&estimate::remaining_tokens>(cls, "remaining_tokens", nb::arg("messages"),
                                            kRemainingDoc);
}

void PyClass<PyTiktokenCounter>::declare(nb::class_<PyTiktokenCounter, PyTokenCounter>& cls) {
  // The model must be named, and it has no default.
  bind::constructor<&tiktoken::make>(cls, nb::kw_only(), nb::arg("model"));
  bind::method<&tiktoken::count_tokens>(cls, "count_tokens", nb::arg("text"), kCountTokensDoc);
  bind::method<&tiktoken::count_message_tokens>(cls, "count_message_tokens", nb::arg("messages"),
                                                kCountMessagesDoc);
  bind::method<&tiktoken::context_size>(cls, "context_size", kContextSizeDoc);
  bind::method<&tiktoken::remaining_tokens>(cls, "remaining_tokens", nb::arg("messages"),
                                            kRemainingDoc);
}

namespace {
// The table holds getters for the base and both subclasses; each key repeats the name in that
// class's PyClass specialisation.
const bool registered = register_additions({
    {"TokenCounter", &class_getter<PyTokenCounter>},
    {"EstimateCounter", &class_getter<PyEstimateCounter>},
    {"TiktokenCounter", &class_getter<PyTiktokenCounter>},
});
}  // namespace

}  // namespace vornex::py
