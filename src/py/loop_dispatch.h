// Work for a Python event loop's thread, handed over from any thread without the interpreter lock.
//
// Each running loop gets one dispatcher, made on first use on the loop's thread: a plain queue and
// an eventfd that the loop watches with `add_reader`. A runtime worker pushes a job and, only when
// the queue was empty, writes the eventfd; the loop thread, which already holds the interpreter
// lock, drains the queue and runs the jobs. So no runtime worker ever waits for the lock. A step
// that hands its outcome back from the loop's thread does it through `hand_back`, which lends the
// thread to the runtime: the engine routes the outcome and starts the next steps right there, and
// the jobs those post run at once, so a chain of steps on one loop never leaves its thread. A loop
// without `add_reader` is woken the slow way instead: a blocking-pool thread takes the lock and
// calls `call_soon_threadsafe`. When the loop closes, its selector lets go of the reader callback,
// which closes the dispatcher: the eventfd is closed, queued jobs are dropped and later posts fail
// (on the slow path this happens at the first wake that finds the loop closed).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "py/py_ref.h"

namespace vornex::py {

/// Something in flight on a loop that must learn when the loop closes before it finished.
class LoopWatcher {
 public:
  /// Called once, interpreter lock held, when the loop closes while this is watched.
  virtual void loop_closed() = 0;

 protected:
  ~LoopWatcher() = default;
};

/// The job queue of one event loop and the way to wake that loop.
class LoopDispatcher : public std::enable_shared_from_this<LoopDispatcher> {
 public:
  /// Runs on the loop's thread with the interpreter lock held; must not throw.
  using Job = std::move_only_function<void()>;

  ~LoopDispatcher();

  /// Queues `job` for the loop's thread; from any thread, with or without the interpreter lock. Returns false
  /// once the loop has closed; the job is then dropped where it is.
  bool post(Job job);

  /// Runs every queued job (the loop's thread, interpreter lock held).
  void drain();

  /// Calls `send`, which hands a step's outcome to the engine task waiting for it, with this thread
  /// lent to the runtime (see rt::LendThread): that task and the short chain it starts (routing the
  /// outcome, starting the steps it goes to) run here and now, and the jobs they post for this loop
  /// run right after, with no wake of the loop and no worker woken (the loop's thread, interpreter
  /// lock held). Python handles dropped meanwhile are released at the end, outside engine code.
  template <typename F>
  void hand_back(F&& send) {
    hand_back_with([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &send);
  }

  /// Stops taking jobs, drops the queued ones and tells every watcher (interpreter lock held).
  void close();

  /// Tells `watcher` when the loop closes, until `unwatch` (the loop's thread, interpreter lock held).
  void watch(std::shared_ptr<LoopWatcher> watcher);
  void unwatch(const LoopWatcher& watcher);

  /// Whether the loop has closed (no more jobs run).
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  friend std::shared_ptr<LoopDispatcher> loop_dispatcher(nb::handle loop);
  LoopDispatcher() = default;
  void hand_back_with(void (*send)(void*), void* arg);
  void wake_slowly();
  void drain_while_waiting();
  /// Makes the eventfd readable, so the loop runs its reader callback (mutex_ held, fd_ open).
  void signal_reader();

  std::mutex mutex_;
  std::vector<Job> queue_;
  std::unordered_map<const LoopWatcher*, std::shared_ptr<LoopWatcher>> watched_;
  bool closed_ = false;
  bool waiting_ = false;  // the loop's thread drains the queue before it returns to the loop: a
                          // post needs no wake
  PyRef wait_context_;    // the empty contextvars context that jobs drained by hand_back run in
  int fd_ = -1;     // the eventfd the loop watches; -1 on the slow path and once closed
  PyRef loop_;      // the slow path only: the loop to call `call_soon_threadsafe` on
  PyObject* key_ = nullptr;  // the loop's address, this dispatcher's key in the table of loops
};

/// The dispatcher of `loop`, made and registered on first use (interpreter lock held, on the loop's thread).
std::shared_ptr<LoopDispatcher> loop_dispatcher(nb::handle loop);

/// The interpreter event loop and context-variable context current where a run started; coroutines
/// started for the run (steps, pipeline callbacks) run there, started by the loop's dispatcher.
struct TaskLocals {
  PyRef loop;
  PyRef context;
  std::shared_ptr<LoopDispatcher> dispatcher;
};

/// The caller's running loop and a copy of its context; raises RuntimeError without a running loop.
std::shared_ptr<const TaskLocals> capture_task_locals();

}  // namespace vornex::py
