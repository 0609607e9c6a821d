// `StreamChunk` and `CompletionStream`: streamed completions for Python.
//
// A `CompletionStream` is made by the `stream` methods of the model classes from whatever
// opens the engine's chunk stream; nothing is sent until the first `__anext__`:
//
//   return PyCompletionStream::of_model(model, std::move(request));
//   return PyCompletionStream::not_started([=] { return open_somehow(); });
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "llm/model.h"
#include "py/class_glue.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace vornex::py {

/// Opens the provider's stream for the prepared request. Called at most once per stream: a
/// second call would send (and bill) the request again.
using StreamOpener = std::function<rt::awaitable<llm::Result<llm::ChunkStreamPtr>>()>;

struct CompletionStreamState {
  struct NotStarted {
    /// Emptied by the call that opens the stream, before it sends anything; stays empty when
    /// that call is cancelled before the stream opened.
    std::optional<StreamOpener> open;
  };
  struct Streaming {
    llm::ChunkStreamPtr source;
  };
  struct Finished {};
  std::variant<NotStarted, Streaming, Finished> phase;
};

struct PyStreamChunk {
  llm::StreamChunk value;
};

/// The state of one stream and the line of `__anext__` calls waiting for it.
struct CompletionStreamShared {
  explicit CompletionStreamShared(StreamOpener open)
      : state(CompletionStreamState{CompletionStreamState::NotStarted{std::move(open)}}) {}

  rt::Mutex<CompletionStreamState> state;
  /// Each call waits for the one before it to end: calls are served in the order Python made
  /// them, whatever order their runtime tasks start in.
  std::mutex line_mu;
  std::optional<rt::OneshotReceiver<bool>> last_in_line;
};

struct PyCompletionStream {
  std::shared_ptr<CompletionStreamShared> shared;

  static PyCompletionStream not_started(StreamOpener open) {
    return {std::make_shared<CompletionStreamShared>(std::move(open))};
  }
  /// The stream of `model`'s answer to `request`, opened on the first `__anext__`.
  static PyCompletionStream of_model(llm::CompletionModelPtr model,
                                     llm::CompletionRequest request) {
    return not_started([model = std::move(model), request = std::move(request)] {
      return model->stream(request);
    });
  }
};

template <>
struct PyClass<PyStreamChunk> {
  static constexpr const char* name = "StreamChunk";
  static constexpr const char* doc =
      "StreamChunk(*, delta=None, tool_calls=None, finish_reason=None, "
      "reasoning_delta=None)\n--\n\n"
      "A single chunk from a streaming completion response.\n\n"
      "Chunks are yielded by `CompletionModel.stream(...)`, by async iteration or through the\n"
      "`on_chunk` callback. Each carries an incremental text `delta` plus any tool calls,\n"
      "reasoning deltas, citations or artifacts that landed in the chunk; `finish_reason` is\n"
      "set on the terminal chunk.";
  static void declare(nb::class_<PyStreamChunk>& cls);
};

template <>
struct PyClass<PyCompletionStream> {
  static constexpr const char* name = "CompletionStream";
  static constexpr const char* doc =
      "Async iterator over streamed completion chunks.\n\n"
      "Implements `__aiter__` / `__anext__` for `async for`. The underlying HTTP stream is\n"
      "lazily initialized on the first `__anext__` call, allowing the one-liner form::\n\n"
      "    async for chunk in model.stream([ChatMessage.user(\"Hi!\")]):\n"
      "        print(chunk.get(\"delta\", \"\"), end=\"\")\n";
  static void declare(nb::class_<PyCompletionStream>& cls);
};

}  // namespace vornex::py
