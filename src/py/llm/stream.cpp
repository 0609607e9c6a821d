// StreamChunk and CompletionStream: chunks reach Python as dicts, one `__anext__` at a time.
#include "py/llm/stream.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/binding_error.h"
#include "py/bridge.h"
#include "py/debug_form.h"
#include "py/llm/artifact.h"
#include "py/llm/class_util.h"
#include "py/llm/token_usage.h"
#include "py/llm/tool.h"
#include "py/llm_glue.h"
#include "py/py_sink.h"
#include "py/pyerr.h"
#include "runtime/runtime.h"

namespace vornex::py {
namespace {

using OptStr = std::optional<std::string>;

/// What one `__anext__` ends with: a chunk, the error that ended the stream, the end, or the
/// refusal of a stream whose request was taken by a cancelled call.
struct Advanced {
  std::optional<llm::StreamItem> item;  // none: the stream is exhausted
  std::optional<BindingError> refused;
};

}  // namespace

template <>
struct ToPy<Advanced> {
  static nb::object convert(Advanced&& a) {
    if (a.refused) error_to_py_err(std::move(*a.refused)).raise();
    if (!a.item) raise_py(PyExc_StopAsyncIteration, "stream exhausted");
    if (!*a.item) llm_error_to_py_err(a.item->error()).raise();
    serde::Result<nb::object> dict = record_to_py(**a.item);
    if (!dict) raise_py(PyExc_RuntimeError, dict.error().text());
    return std::move(*dict);
  }
  static std::string stub() { return "dict[str, Any]"; }
};

namespace {

// --- CompletionStream ----------------------------------------------------------------------------

using State = CompletionStreamState;

rt::awaitable<void> hand_on(rt::OneshotReceiver<bool> before, rt::OneshotSender<bool> done) {
  co_await before.recv();
  (void)done;
}

/// A call's place in line: the end of the call before it, and its own end for the next one
/// (signalled when the turn is dropped, however the call ends). A call dropped before its
/// turn came (cancelled, or never started) passes its place on only once the call before it
/// has ended, so the next one still waits for that.
class Turn {
 public:
  Turn(std::optional<rt::OneshotReceiver<bool>> before, rt::OneshotSender<bool> done)
      : before_(std::move(before)), done_(std::move(done)) {}
  Turn(Turn&& o) noexcept
      : before_(std::exchange(o.before_, std::nullopt)), done_(std::move(o.done_)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (before_) rt::shared_runtime().spawn(hand_on(std::move(*before_), std::move(done_)));
  }

  /// Waits until every earlier call has ended.
  rt::awaitable<void> wait() {
    if (before_) co_await before_->recv();
    before_.reset();
  }

 private:
  std::optional<rt::OneshotReceiver<bool>> before_;
  rt::OneshotSender<bool> done_;
};

/// The body of one `__anext__`. The state's mutex is held while the stream opens and while
/// an item is awaited; a cancelled call drops its wait there. The request is sent once: a call
/// cancelled while the stream was opening has taken it, and the calls after it are refused
/// rather than sending it again.
rt::awaitable<Advanced> advance(std::shared_ptr<CompletionStreamShared> shared, Turn turn) {
  co_await turn.wait();

  auto guard = co_await shared->state.lock();
  while (true) {
    if (auto* start = std::get_if<State::NotStarted>(&guard->phase)) {
      if (!start->open)
        co_return Advanced{.refused = BindingError::llm("stream request already consumed")};
      // Taken out before anything is sent: whatever becomes of this call, no later one sends it.
      StreamOpener open = std::move(*start->open);
      start->open.reset();
      llm::Result<llm::ChunkStreamPtr> opened = co_await open();
      if (!opened) {
        guard->phase = State::Finished{};
        co_return Advanced{llm::StreamItem(std::unexpect, std::move(opened.error()))};
      }
      guard->phase = State::Streaming{std::move(*opened)};
      continue;
    }
    if (auto* streaming = std::get_if<State::Streaming>(&guard->phase)) {
      std::optional<llm::StreamItem> item = co_await streaming->source->next();
      // An error ends the Python stream for good: it is raised once, then the stream is exhausted.
      if (!item || !*item) guard->phase = State::Finished{};
      co_return Advanced{std::move(item)};
    }
    co_return Advanced{};
  }
}

Awaitable<Advanced> anext(const PyCompletionStream& self) {
  auto [done, ended] = rt::oneshot<bool>();
  std::optional<rt::OneshotReceiver<bool>> before;
  {
    std::lock_guard lock(self.shared->line_mu);
    before = std::exchange(self.shared->last_in_line, std::move(ended));
  }
  return {advance(self.shared, Turn(std::move(before), std::move(done)))};
}

// --- StreamChunk ---------------------------------------------------------------------------------

namespace chunk {

PyStreamChunk make(OptStr delta, std::optional<std::vector<PyToolCall>> tool_calls,
                   OptStr finish_reason, OptStr reasoning_delta) {
  llm::StreamChunk c;
  c.delta = std::move(delta);
  if (tool_calls) {
    for (PyToolCall& call : *tool_calls) c.tool_calls.push_back(std::move(call.value));
  }
  c.finish_reason = std::move(finish_reason);
  c.reasoning_delta = std::move(reasoning_delta);
  return {std::move(c)};
}
std::vector<PyToolCall> tool_calls(const PyStreamChunk& self) {
  return py_tool_calls(self.value.tool_calls);
}
std::vector<PyCitation> citations(const PyStreamChunk& self) {
  return py_citations(self.value.citations);
}
std::vector<PyArtifact> artifacts(const PyStreamChunk& self) {
  return py_artifacts(self.value.artifacts);
}
std::optional<PyTokenUsage> usage(const PyStreamChunk& self) {
  if (!self.value.usage) return std::nullopt;
  return PyTokenUsage{*self.value.usage};
}
std::string repr(const PyStreamChunk& self) {
  return "StreamChunk(delta=" + debug_optional(self.value.delta, quoted_form) +
         ", finish_reason=" + debug_optional(self.value.finish_reason, quoted_form) + ")";
}

}  // namespace chunk
}  // namespace

void PyClass<PyStreamChunk>::declare(nb::class_<PyStreamChunk>& cls) {
  bind::constructor<&chunk::make>(cls, nb::kw_only(), nb::arg("delta").none() = nb::none(),
                                  nb::arg("tool_calls").none() = nb::none(),
                                  nb::arg("finish_reason").none() = nb::none(),
                                  nb::arg("reasoning_delta").none() = nb::none());
  bind::field<&PyStreamChunk::value, &llm::StreamChunk::delta>(
      cls, "delta", "Incremental text content from this chunk, if any.");
  bind::getter<&chunk::tool_calls>(cls, "tool_calls", "Tool invocations completed in this chunk.");
  bind::field<&PyStreamChunk::value, &llm::StreamChunk::finish_reason>(
      cls, "finish_reason", "Finish reason on the terminal chunk.");
  bind::field<&PyStreamChunk::value, &llm::StreamChunk::reasoning_delta>(
      cls, "reasoning_delta",
      "Reasoning text delta (Anthropic thinking, R1 reasoning_content, o-series).");
  bind::getter<&chunk::citations>(cls, "citations", "Citations completed in this chunk.");
  bind::getter<&chunk::artifacts>(cls, "artifacts", "Artifacts completed in this chunk.");
  bind::getter<&chunk::usage>(
      cls, "usage",
      "Token usage of the whole answer, on the last chunk when the provider "
      "reports it.");
  cls.def("__repr__", &chunk::repr);
}

void PyClass<PyCompletionStream>::declare(nb::class_<PyCompletionStream>& cls) {
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  bind::method<&anext>(cls, "__anext__");
  cls.def("__repr__",
          [](const PyCompletionStream&) { return std::string("CompletionStream(...)"); });
}

namespace {

const bool registered = register_additions({
    {"StreamChunk", &class_getter<PyStreamChunk>},
    {"CompletionStream", &class_getter<PyCompletionStream>},
});

}  // namespace

}  // namespace vornex::py
