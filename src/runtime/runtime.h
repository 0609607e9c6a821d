// The runtime: worker threads that run tasks, a blocking pool, and the three ways in: spawn a
// task, spawn blocking work, block a synchronous caller on an operation.
#pragma once

#include "runtime/blocking_pool.h"
#include "runtime/task.h"
#include "runtime/thread_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornex::rt {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per CPU core
  std::string thread_name = "vornex-worker";
  std::string blocking_thread_name = "vornex-pool";
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  /// Cancels the tasks still running, lets them unwind, waits for running blocking jobs, then
  /// stops every thread. Must not be called from one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Starts `body` as a task on this runtime.
  template <typename T>
  Task<T> spawn(awaitable<T> body) {
    return spawn_with_locals(std::move(body), nullptr, nullptr);
  }

  /// Like spawn; `on_finish` runs on the finishing thread once the outcome is stored.
  template <typename T>
  Task<T> spawn_with_hook(awaitable<T> body, std::move_only_function<void(detail::TaskCore&)> on_finish) {
    return spawn_with_locals(std::move(body), nullptr, std::move(on_finish));
  }

  /// Like spawn, with the task-local values `locals` (see TaskLocal::bind) set for the whole task; `on_finish`,
  /// when given, runs on the finishing thread once the outcome is stored.
  template <typename T>
  Task<T> spawn_with_locals(awaitable<T> body, detail::LocalsPtr locals,
                            std::move_only_function<void(detail::TaskCore&)> on_finish = nullptr);

  /// Like spawn_with_locals, with the body made by `make_body()` when the task first runs, on the worker that
  /// runs it (see detail::LazyTaskState); `make_body` must not throw. With `run_next_here`, a task spawned by a
  /// task on one of this runtime's workers runs on that worker as soon as the spawning piece ends, for a spawner
  /// that is about to wait for what the new task does; another such spawn before then sends it to the shared
  /// queue.
  template <typename F, typename T = typename std::invoke_result_t<F&>::value_type>
  Task<T> spawn_lazy(F make_body, detail::LocalsPtr locals, bool run_next_here = false);

  /// Runs `f` on the blocking pool. Aborting the task stops it only if it has not started.
  template <typename F>
  Task<std::invoke_result_t<F&>> spawn_blocking(F f);

  /// Runs `op` to completion and returns its value (or throws its exception) to a synchronous
  /// caller. On a worker thread the worker's share of the work moves to a fresh thread while
  /// this one blocks, so the runtime never loses a worker. Task-local values of the calling
  /// task stay visible to `op`.
  template <typename T>
  T block_on(awaitable<T> op);

  boost::asio::io_context& io_context() noexcept { return io_; }
  const RuntimeOptions& options() const noexcept { return options_; }
  std::size_t worker_count() const noexcept { return workers_wanted_; }
  /// Threads the blocking pool holds now (running a job or idle).
  std::size_t blocking_thread_count() const { return blocking_->thread_count(); }

  /// The runtime whose thread (worker, blocking-pool thread or block_on wait) this is, or null.
  static Runtime* current() noexcept { return detail::this_thread_state.runtime; }

  // Internal, used by tasks and block_on.
  void register_task(detail::TaskCore& core);
  void unregister_task(detail::TaskCore& core);
  void begin_block_in_place();
  void end_block_in_place();
  /// Queues a task whose piece is ready to run; the queue holds one reference to it. With `here`, on a
  /// worker inside a task, it becomes the worker's next task instead (see spawn_lazy).
  void post_ready(detail::TaskCore& core, bool here = false);
  /// Sends the calling worker's next task, if any, to the shared queue.
  void release_next();
  /// Runs tasks queued on a lent thread, oldest first, also those queued meanwhile, up to
  /// `max_tasks`; the rest go to the shared queue (see LendThread).
  void run_lent(detail::LentQueue& queue, std::size_t max_tasks);
  /// Sends every task queued on a lent thread to the shared queue.
  void release_lent(detail::LentQueue& queue);

 private:
  class Searcher;
  void start_worker();
  void worker_main();
  void run_worker();
  // What a worker has run lately, for fairness between its sources of work.
  struct Turns {
    int since_poll = 0;   // tasks since the io_context's handlers last had a turn
    int next_streak = 0;  // tasks in a row taken from the worker's own next slot
  };
  bool run_ready(Searcher& search, Turns& turns);
  bool has_ready() const { return ready_count_.load(std::memory_order_seq_cst) != 0; }
  detail::TaskCore* pop_ready(bool wait_for_lock = false);
  bool spin_for_work();
  bool park(Searcher& search);
  void notify_work();
  void wake_one_locked();

  /// How long an idle worker polls for new work before it sleeps; at most a quarter of the
  /// workers (at least one) spin at once.
  static constexpr std::chrono::microseconds kIdleSpin{100};

  RuntimeOptions options_;
  std::size_t workers_wanted_;
  std::size_t max_spinning_ = std::max<std::size_t>(1, workers_wanted_ / 4);

  // Tasks ready to run, oldest first, linked through the tasks themselves. The count, which
  // spinning workers keep reading, has a cache line of its own.
  alignas(64) detail::SpinLock ready_mu_;
  detail::TaskCore* ready_head_ = nullptr;
  detail::TaskCore* ready_tail_ = nullptr;
  alignas(64) std::atomic<std::size_t> ready_count_{0};

  // Idle workers. Searchers (spinning, or woken and not yet running anything) take new work
  // without a wake-up; otherwise one sleeper is woken. One sleeper waits inside the io_context so
  // that its own handlers still run; the others wait on park_cv_.
  alignas(64) std::atomic<std::size_t> spinning_{0};  // searchers
  std::atomic<std::size_t> idle_{0};                  // parked_ plus the worker waiting in the io_context
  alignas(64) std::mutex park_mu_;                    // guards the fields below
  std::condition_variable park_cv_;
  std::size_t parked_ = 0;                // waiting on park_cv_ and not yet woken
  std::size_t wakeups_ = 0;               // wake-ups given and not yet taken
  bool io_waiting_ = false;
  bool io_poked_ = false;                 // a wake-up handler is queued in the io_context
  bool shutdown_ = false;

  using LiveList = boost::intrusive::list<
      detail::TaskCore,
      boost::intrusive::member_hook<detail::TaskCore, boost::intrusive::list_member_hook<>,
                                    &detail::TaskCore::live_hook>,
      boost::intrusive::constant_time_size<false>>;
  // Unfinished tasks, in shards so that spawning and finishing threads rarely meet on a lock: a task goes
  // to its spawning thread's shard, which stays in that thread's cache when the task also finishes there.
  struct alignas(64) LiveShard {
    detail::SpinLock mu;
    LiveList tasks;
  };
  static constexpr std::size_t kLiveShards = 16;
  std::array<LiveShard, kLiveShards> live_;
  bool live_empty();
  std::atomic<bool> closing_{false};  // the destructor has begun
  std::mutex live_mu_;  // with live_cv_: shutdown waits for every shard to empty
  std::condition_variable live_cv_;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::mutex threads_mu_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> retired_;

  std::unique_ptr<detail::BlockingPool> blocking_;
};

/// The process-wide multi-threaded runtime, created on first use and kept until the process ends.
Runtime& shared_runtime();

/// The second runtime, for the blocking model wrappers; its threads are named "vornex-blocking".
Runtime& blocking_runtime();

/// The runtime of the calling thread, else the shared runtime.
inline Runtime& current_runtime() {
  Runtime* rt = Runtime::current();
  return rt != nullptr ? *rt : shared_runtime();
}

/// Whether the calling thread is a worker of a runtime (a worker that hands its share off inside block_on is
/// no longer one).
inline bool on_worker_thread() { return detail::this_thread_state.worker; }

/// While it lives, a task that the calling task wakes (by sending it a value, say) or spawns runs
/// on this worker as soon as the calling task's current piece ends, instead of waiting in the
/// shared queue for any worker: for a task about to end, whose worker is then free and whose data
/// the woken task goes on with. A second task woken that way sends the first to the shared queue.
/// In an io_context handler on a worker it works the same: the woken task runs on that worker once
/// the handler returns (how a socket's reader gets its data without a second thread waking up). Off
/// the workers it changes nothing.
class RunWokenHere {
 public:
  RunWokenHere() noexcept : saved_(std::exchange(detail::this_thread_state.wake_here, true)) {}
  ~RunWokenHere() { detail::this_thread_state.wake_here = saved_; }
  RunWokenHere(const RunWokenHere&) = delete;
  RunWokenHere& operator=(const RunWokenHere&) = delete;

 private:
  bool saved_;
};

/// Lends the calling thread, which is none of the runtime's threads (an event loop's, say), to
/// `runtime` for one scope: tasks that its code wakes under RunWokenHere, and tasks that those
/// spawn or wake to run next (see spawn_lazy and RunWokenHere), queue on this thread rather than in
/// the shared queue, and `run` runs them here. So a thread that hands a value to a waiting task can
/// carry on that task's short chain itself, where its data is, instead of waking a worker and
/// waiting to be called back. Tasks still queued when the scope ends, or when the thread blocks in
/// block_on, go to the shared queue. On a runtime's own thread, or inside another such scope, it
/// changes nothing.
class LendThread {
 public:
  explicit LendThread(Runtime& runtime) noexcept;
  ~LendThread();
  LendThread(const LendThread&) = delete;
  LendThread& operator=(const LendThread&) = delete;

  /// Runs the tasks queued here, also those they queue meanwhile, up to `max_tasks` of them; the
  /// rest go to the shared queue.
  void run(std::size_t max_tasks);

 private:
  Runtime* runtime_ = nullptr;  // null when not lent
  Runtime* saved_runtime_ = nullptr;
  detail::LentQueue queue_;
};

/// Whether the calling thread is lent to a runtime now (see LendThread).
inline bool on_lent_thread() {
  return detail::this_thread_state.lent != nullptr;
}

/// Starts `body` as a task on the current runtime (the shared one outside any runtime).
template <typename T>
Task<T> spawn(awaitable<T> body) {
  return current_runtime().spawn(std::move(body));
}

/// The calling task's task-local values; null outside a task.
inline detail::LocalsPtr current_locals() {
  const detail::TaskCore* core = detail::this_thread_state.core;
  return core != nullptr ? core->locals : nullptr;
}

/// Starts `body` as a task on the current runtime that does part of the calling task's work: it
/// starts with the caller's task-local values (its current span, the run it works for, the event
/// loop its Python work goes to), which a plain spawn leaves behind.
template <typename T>
Task<T> spawn_child(awaitable<T> body) {
  return current_runtime().spawn_with_locals(std::move(body), current_locals(), nullptr);
}

/// Runs `f` on the current runtime's blocking pool.
template <typename F>
auto spawn_blocking(F f) {
  return current_runtime().spawn_blocking(std::move(f));
}

/// Runs `op` to completion for a synchronous caller on the current runtime (see Runtime::block_on).
template <typename T>
T block_on(awaitable<T> op) {
  return current_runtime().block_on(std::move(op));
}

// ---------------------------------------------------------------------------------------------

namespace detail {

/// A blocking-pool job: runs the function once and stores its outcome; dropped unrun, it
/// reports the task as cancelled.
template <typename R, typename F>
class BlockingJob {
 public:
  BlockingJob(boost::intrusive_ptr<TaskState<R>> st, F f) : st_(std::move(st)), f_(std::move(f)) {}
  BlockingJob(BlockingJob&&) = default;
  BlockingJob& operator=(BlockingJob&&) = default;
  ~BlockingJob() {
    if (st_) st_->complete(std::unexpected(JoinError::cancelled()));
  }

  void operator()() {
    auto st = std::move(st_);
    if (st->abort_requested()) {
      st->complete(std::unexpected(JoinError::cancelled()));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        st->complete({});
      } else {
        st->complete(std::expected<R, JoinError>(std::in_place, f_()));
      }
    } catch (...) {
      st->complete(std::unexpected(JoinError::panicked(std::current_exception())));
    }
  }

 private:
  boost::intrusive_ptr<TaskState<R>> st_;
  F f_;
};

/// Marks the calling thread as blocked on `target` for one scope; a worker hands its share of
/// the work to a fresh thread first.
class BlockingRegion {
 public:
  explicit BlockingRegion(Runtime& target);
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  ThreadState saved_;
  Runtime* handed_off_ = nullptr;
};

}  // namespace detail

template <typename T>
Task<T> Runtime::spawn_with_locals(awaitable<T> body, detail::LocalsPtr locals,
                                  std::move_only_function<void(detail::TaskCore&)> on_finish) {
  auto* st = new detail::TaskState<T>(*this, true);
  st->locals = std::move(locals);
  if (on_finish) st->set_on_finish(std::move(on_finish));
  detail::prime_task(st, std::move(body));
  register_task(*st);
  st->enqueue();
  return Task<T>(boost::intrusive_ptr<detail::TaskState<T>>(st, false));
}

template <typename F, typename T>
Task<T> Runtime::spawn_lazy(F make_body, detail::LocalsPtr locals, bool run_next_here) {
  using State = detail::LazyTaskState<T, F>;
  auto* st = new State(*this, std::move(make_body), run_next_here);
  st->locals = std::move(locals);
  detail::prime_lazy_task(st);
  register_task(*st);
  st->enqueue();
  return Task<T>(boost::intrusive_ptr<detail::TaskState<T>>(st, false));
}

template <typename F>
Task<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  boost::intrusive_ptr<detail::TaskState<R>> st(new detail::TaskState<R>(*this, false));
  blocking_->submit(detail::BlockingJob<R, F>(st, std::move(f)));
  return Task<R>(std::move(st));
}

template <typename T>
T Runtime::block_on(awaitable<T> op) {
  detail::TaskCore* caller = detail::this_thread_state.core;
  detail::LocalsPtr locals = caller != nullptr ? caller->locals : nullptr;
  Task<T> task;
  {
    detail::BlockingRegion region(*this);
    task = spawn_with_locals(std::move(op), std::move(locals), nullptr);
    task.state().wait_blocking();
  }
  std::expected<T, JoinError> outcome = task.state().take();
  if (!outcome) outcome.error().rethrow();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

}  // namespace vornex::rt
