// Work for a Python event loop's thread, handed over from any thread without the interpreter lock.
//
// Each running loop gets one dispatcher, made on first use on the loop's thread: a plain queue and an eventfd that
// the loop watches with `add_reader`. A runtime worker pushes a job and, only when the queue was empty, writes the
// eventfd; the loop thread, which already holds the interpreter lock, drains the queue and runs the jobs. So no
// runtime worker ever waits for the lock. Right after a step hands its outcome back, the loop's thread may spin a
// moment for the follow-up job and run it at once (`wait_for_follow_up`); posts then skip the eventfd. A loop
// without `add_reader` is woken the slow way instead: a blocking-pool thread takes the lock and calls
// `call_soon_threadsafe`. When the loop closes, its selector lets go of the reader callback, which closes the
// dispatcher: the eventfd is closed, queued jobs are dropped and later posts fail (on the slow path this happens
// at the first wake that finds the loop closed).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

  /// After `loop` handed an outcome back to the engine: when nothing else is waiting on the loop, waits a moment,
  /// interpreter lock released, for the follow-up job and runs the jobs that came right away, with no wake of the
  /// loop (the loop's thread, interpreter lock held). Waits less often after misses, so a loop that gets no
  /// follow-up soon costs nothing.
  void wait_for_follow_up(nb::handle loop);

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
  void wake_slowly();
  void drain_while_waiting();
  /// Makes the eventfd readable, so the loop runs its reader callback (mutex_ held, fd_ open).
  void signal_reader();

  std::mutex mutex_;
  std::vector<Job> queue_;
  std::unordered_map<const LoopWatcher*, std::shared_ptr<LoopWatcher>> watched_;
  bool closed_ = false;
  std::atomic<bool> has_jobs_ = false;  // the queue is not empty; read without the mutex while waiting
  bool waiting_ = false;  // the loop's thread waits for a follow-up job: a post needs no wake
  PyRef wait_context_;    // the empty contextvars context that jobs caught while waiting run in
  // The loop's thread only: how many follow-up waits to leave out after a miss, and for how many to come.
  unsigned skip_after_miss_ = 0;
  unsigned skips_left_ = 0;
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
