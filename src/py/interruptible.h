// Blocking waits that Ctrl-C can stop. A synchronous method that waits for engine work gives up
// the interpreter lock for the wait; without the lock the interpreter cannot run its signal
// handlers, so SIGINT would only be seen once the work ends, which may be never. These waits
// wake every `kSignalSlice`, take the lock back and run the pending handlers: a handler that
// raises (KeyboardInterrupt by default) cancels the work, and its exception is raised.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/py_ref.h"
#include "runtime/runtime.h"

namespace vornex::py {

namespace nb = nanobind;

/// How long a blocking wait sleeps between two looks at pending signals.
inline constexpr std::chrono::milliseconds kSignalSlice{100};

/// Set once, by the thread that finishes a piece of work; waited for by the caller.
class FinishFlag {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  /// Whether it was set within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

/// Whether to wait for cancelled work to unwind before raising: needed when the work may still
/// use the caller's arguments; not when it owns everything it uses.
enum class AfterCancel { WaitForUnwind, Detach };

/// Waits (interpreter lock held on entry and on return, released meanwhile) until `finished` is
/// set. Between slices it runs the pending signal handlers; when one raises, `cancel` is called,
/// the wait goes on until the work has unwound if `after` asks for it, and the handler's
/// exception is thrown.
inline void wait_interruptibly(FinishFlag& finished, const std::function<void()>& cancel,
                               AfterCancel after = AfterCancel::WaitForUnwind) {
  for (;;) {
    bool done = false;
    {
      nb::gil_scoped_release release;
      done = finished.wait_for(kSignalSlice);
    }
    if (done) return;
    if (PyErr_CheckSignals() == 0) continue;
    nb::python_error raised;  // takes the handler's exception out of the interpreter
    cancel();
    if (after == AfterCancel::WaitForUnwind) {
      nb::gil_scoped_release release;
      finished.wait();
    }
    throw std::move(raised);
  }
}

/// Runs `op` to completion on `runtime` for a synchronous Python caller, interpreter lock
/// released for the wait; a signal handler that raises aborts the task, which is let unwind
/// before the exception propagates. On a runtime's own thread it waits as `block_on` does.
template <typename T>
T block_interruptibly(rt::Runtime& runtime, rt::awaitable<T> op) {
  EngineWaitScope wait;
  if (rt::Runtime::current() != nullptr) {
    nb::gil_scoped_release release;
    return runtime.block_on(std::move(op));
  }
  auto finished = std::make_shared<FinishFlag>();
  rt::Task<T> task = runtime.spawn_with_hook(
      std::move(op), [finished](rt::detail::TaskCore&) { finished->set(); });
  wait_interruptibly(*finished, [&] { task.abort(); });
  std::expected<T, rt::JoinError> outcome = task.state().take();
  if (!outcome) outcome.error().rethrow();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

/// Runs the synchronous `fn` on the blocking pool for a synchronous Python caller, as above; a
/// raising signal handler leaves `fn` to finish on its own (it must own what it uses) and its
/// result is dropped. On a runtime's own thread `fn` runs here, lock released.
template <typename F>
std::invoke_result_t<F&> call_interruptibly(F fn) {
  using R = std::invoke_result_t<F&>;
  if (rt::Runtime::current() != nullptr) {
    nb::gil_scoped_release release;
    return fn();
  }
  struct Shared {
    FinishFlag finished;
    std::optional<R> result;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  (void)rt::shared_runtime().spawn_blocking([shared, fn = std::move(fn)]() mutable {
    try {
      shared->result.emplace(fn());
    } catch (...) {
      shared->error = std::current_exception();
    }
    shared->finished.set();
  });
  wait_interruptibly(
      shared->finished, [] {}, AfterCancel::Detach);
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(*shared->result);
}

}  // namespace vornex::py
