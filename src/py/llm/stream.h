// `StreamChunk` and `CompletionStream`: streamed completions for Python.
//
// A `CompletionStream` is made by the `stream` methods of the model classes from whatever
// opens the engine's chunk stream. Nothing is sent until the first `__anext__`:
//
//   StreamOpener open = [model, request]() -> rt::awaitable<OpenResult> {
//     auto stream = co_await model->stream(request);        // the model's stream operation
//     if (!stream) co_return std::unexpected(stream.error());
//     co_return erase_chunk_stream(std::move(*stream));      // any type with `next()`
//   };
//   return PyCompletionStream::not_started(std::move(open));
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "llm/error.h"
#include "llm/response.h"
#include "py/class_glue.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"

namespace vornex::py {

/// One item of an open stream: a chunk, or the error that ends the stream.
using ChunkItem = std::expected<llm::StreamChunk, llm::VornexError>;

/// An open chunk stream; `next` yields none once the stream has ended. A `next` that is
/// cancelled must leave the item it was waiting for to the following call.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual rt::awaitable<std::optional<ChunkItem>> next() = 0;
};

/// Adapts any stream whose `next()` awaits an `std::optional<ChunkItem>`.
template <typename S>
std::unique_ptr<ChunkSource> erase_chunk_stream(S stream) {
  struct Adapter final : ChunkSource {
    explicit Adapter(S s) : s(std::move(s)) {}
    rt::awaitable<std::optional<ChunkItem>> next() override { co_return co_await s.next(); }
    S s;
  };
  return std::make_unique<Adapter>(std::move(stream));
}

using OpenResult = std::expected<std::unique_ptr<ChunkSource>, llm::VornexError>;
/// Opens the provider's stream for the prepared request. Called again after an opening that
/// was cancelled, so it keeps what it needs (model and request) until it succeeds or fails.
using StreamOpener = std::function<rt::awaitable<OpenResult>()>;

struct CompletionStreamState {
  struct NotStarted {
    StreamOpener open;
  };
  struct Streaming {
    std::unique_ptr<ChunkSource> source;
  };
  struct Finished {};
  std::variant<NotStarted, Streaming, Finished> phase;
};

struct PyStreamChunk {
  llm::StreamChunk value;
};

struct PyCompletionStream {
  /// Served one `__anext__` at a time, in arrival order.
  std::shared_ptr<rt::Mutex<CompletionStreamState>> state;

  static PyCompletionStream not_started(StreamOpener open) {
    return {std::make_shared<rt::Mutex<CompletionStreamState>>(
        CompletionStreamState{CompletionStreamState::NotStarted{std::move(open)}})};
  }
};

template <>
struct PyClass<PyStreamChunk> {
  static constexpr const char* name = "StreamChunk";
  static constexpr const char* doc =
      "StreamChunk(*, delta=None, tool_calls=None, finish_reason=None, reasoning_delta=None)\n--\n\n"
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
