// Python work that engine code needs done: on the event loop of the awaitable call that started the
// engine task, never on a runtime worker.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "llm/response.h"
#include "py/loop_dispatch.h"
#include "py/py_ref.h"
#include "runtime/task_local.h"

namespace vornex::py {

/// The event loop of an awaitable call and its dispatcher.
struct LoopContext {
  PyRef loop;
  std::shared_ptr<LoopDispatcher> dispatcher;
};
using LoopContextPtr = std::shared_ptr<const LoopContext>;

/// The running loop of the calling thread (interpreter lock held), or null when there is none.
LoopContextPtr running_loop_context();
/// The loop recorded for the current engine task, or null.
LoopContextPtr current_loop_context();
/// Runs `body` with `context` recorded as the loop of the current task (nothing recorded for null).
template <typename T>
rt::awaitable<T> with_loop_context(LoopContextPtr context, rt::awaitable<T> body);

/// How Python work meant to produce a response failed.
struct LoopCallFailure {
  enum class Stage { Setup, Raised, Decode };
  Stage stage;
  std::string text;                   // "ValueError: boom": the exception's class name and text
  bool stop_async_iteration = false;  // the awaitable raised StopAsyncIteration (or a subclass)
};

/// Reads a Python result into the caller's own storage (loop thread, interpreter lock held); a
/// failure is returned.
using LoopDecoder = std::function<std::optional<LoopCallFailure>(nb::handle)>;

/// On `context`'s loop thread, calls `start` (interpreter lock held) for an awaitable, runs it as a
/// task of the loop and hands its result to `decode`. Dropping the returned operation cancels the
/// task; a loop that closes first fails the call. Nothing (success) or the failure.
rt::awaitable<std::optional<LoopCallFailure>> run_on_loop(LoopContextPtr context,
                                                          std::function<nb::object()> start,
                                                          LoopDecoder decode);

/// On `context`'s loop thread, calls `start` (interpreter lock held) for an awaitable, runs it as a
/// task of the loop and reads its result as a `CompletionResponse` (the class, or its dict form).
/// Dropping the returned operation cancels the task; a loop that closes first fails the call.
rt::awaitable<std::expected<llm::CompletionResponse, LoopCallFailure>> response_from_loop(
    LoopContextPtr context, std::function<nb::object()> start);

namespace detail {
extern const rt::TaskLocal<LoopContextPtr> task_loop_context;
}

template <typename T>
rt::awaitable<T> with_loop_context(LoopContextPtr context, rt::awaitable<T> body) {
  if (!context) co_return co_await std::move(body);
  co_return co_await detail::task_loop_context.scope(std::move(context), std::move(body));
}

}  // namespace vornex::py
