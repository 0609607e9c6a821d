// The two bridges between Python callers and the asynchronous runtime.
//
// Blocking: a synchronous method runs one engine operation to completion on the calling
// thread. `block_on_runtime` keeps the interpreter lock (for the context and registry
// operations, which wait only on engine locks and never on Python); `block_on_released`
// gives the lock up while it waits, for work that may call back into Python.
//
// Awaitable: an asynchronous method returns an asyncio future of the caller's running
// loop; the work runs as a task on the shared runtime, and its result is handed to the
// loop's dispatcher, which converts it on the loop's thread and resolves the future
// (skipped when the future was cancelled); cancelling the future aborts the task.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "py/interruptible.h"
#include "py/loop_dispatch.h"
#include "py/models/run_usage.h"
#include "py/py_ref.h"
#include "py/session_refs.h"
#include "py/to_py.h"
#include "runtime/in_span.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace vornex::py {

/// Runs `op` to completion on the calling thread's runtime (the shared runtime outside
/// any), keeping the interpreter lock. Objects dropped meanwhile are released after.
template <typename T>
T block_on_runtime(rt::awaitable<T> op) {
  EngineWaitScope wait;
  return rt::block_on(std::move(op));
}

/// Like block_on_runtime, with the interpreter lock given up for the wait; Ctrl-C cancels the
/// operation and raises KeyboardInterrupt (see interruptible.h).
template <typename T>
T block_on_released(rt::awaitable<T> op) {
  return block_interruptibly(rt::current_runtime(), std::move(op));
}

/// The result of an asynchronous method: engine work that yields T, which becomes the
/// future's result through ToPy<T> (engine errors in std::expected become its exception).
/// A value already at hand goes in `ready` instead: the future is then resolved at once,
/// on the caller's thread, without a runtime task.
template <typename T>
struct Awaitable {
  rt::awaitable<T> work;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> ready = std::nullopt;
};

namespace detail {

/// The caller's loop, its dispatcher and the new future; raises at once without a running loop.
struct LoopFuture {
  PyRef loop;
  PyRef future;
  std::shared_ptr<LoopDispatcher> dispatcher;
};
LoopFuture create_loop_future();

/// Resolves the future on the loop's thread (interpreter lock held): runs `convert` (a
/// Python exception it raises, or any other exception as RuntimeError, becomes the
/// future's exception) and sets the result. A cancelled future is left alone and `convert`
/// is not run, so the engine value is dropped unconverted.
void resolve(const LoopFuture& target, const std::function<nb::object()>& convert);

/// Aborts the task when the future is cancelled.
void abort_on_cancel(const LoopFuture& target, rt::AbortHandle handle);

template <typename T>
rt::awaitable<void> drive(rt::awaitable<T> work, LoopFuture target) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      value.emplace();
    } else {
      value.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && rt::is_cancellation(error)) co_return;  // the future was cancelled
  // Python objects are only touched on the loop's thread, never on a worker. A closed loop has
  // nobody left to tell: the job is dropped.
  std::shared_ptr<LoopDispatcher> dispatcher = target.dispatcher;
  (void)dispatcher->post([target = std::move(target), value = std::move(value), error]() mutable {
    resolve(target, [&]() -> nb::object {
      if (error) std::rethrow_exception(error);
      if constexpr (std::is_void_v<T>) {
        return nb::none();
      } else {
        return to_py(std::move(*value));
      }
    });
  });
}

}  // namespace detail

/// Starts `work` on the shared runtime and returns the caller's new future.
template <typename T>
nb::object future_into_py(rt::awaitable<T> work) {
  detail::LoopFuture target = detail::create_loop_future();
  nb::object future = target.future.object();
  // Called from a step's Python code (or from Python code that engine work called back), the work
  // runs inside that step's (that work's) span, and counts its model calls in the same run.
  if (std::shared_ptr<const log::detail::SpanState> span = python_current_span())
    work = rt::detail::current_span.scope(std::move(span), std::move(work));
  if (std::shared_ptr<engine::UsageRecorder> usage = python_usage_recorder())
    work = engine::with_usage_recorder(std::move(usage), std::move(work));
  rt::Task<void> task = rt::shared_runtime().spawn(detail::drive<T>(std::move(work), target));
  detail::abort_on_cancel(target, task.abort_handle());
  return future;
}

/// A future of the caller's running loop that already holds ToPy<T> of `value`.
template <typename T>
nb::object ready_future(T&& value) {
  detail::LoopFuture target = detail::create_loop_future();
  detail::resolve(target, [&]() -> nb::object { return to_py(std::forward<T>(value)); });
  return target.future.object();
}

template <typename T>
struct ToPy<Awaitable<T>> {
  static nb::object convert(Awaitable<T>&& a) {
    if constexpr (!std::is_void_v<T>) {
      if (a.ready) return ready_future(std::move(*a.ready));
    }
    return future_into_py<T>(std::move(a.work));
  }
  static std::string stub() {
    if constexpr (std::is_void_v<T>) return "Awaitable[None]";
    else return "Awaitable[" + ToPy<T>::stub() + "]";
  }
};

/// Turns for calls of plain (not coroutine) Python functions on blocking-pool threads, shared by
/// the whole process: each call holds a thread from start to end, so past this many a call waits
/// for a turn (without a thread) instead of asking the system for thread after thread.
rt::Semaphore& plain_call_turns();

}  // namespace vornex::py
