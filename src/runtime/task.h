// Spawned tasks: the per-task executor that runs a task's code one piece at a time, the task's
// shared state (outcome, watchers, cancellation), join handles and abort handles.
#pragma once

#include "runtime/thread_state.h"
#include "runtime/waiter.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/version.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

// Tasks start from Asio's coroutine entry frame, an internal whose shape is checked against this Boost release
// only.
static_assert(BOOST_VERSION / 100 == 1081, "re-check the Asio internals the task layout relies on");
#include <utility>
#include <vector>

namespace vornex::rt {

class Runtime;

/// Why a task gave no value: it was cancelled (aborted, or its runtime shut down) or its body
/// threw.
class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, nullptr); }
  static JoinError panicked(std::exception_ptr cause) { return JoinError(Kind::Panicked, std::move(cause)); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  /// The exception the body threw; null for a cancelled task.
  const std::exception_ptr& cause() const { return cause_; }
  /// "task was cancelled", or "task panicked: " followed by the exception's text.
  std::string message() const;
  /// Throws the body's exception, or an operation_aborted system_error for a cancelled task.
  [[noreturn]] void rethrow() const;

 private:
  JoinError(Kind kind, std::exception_ptr cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::exception_ptr cause_;
};

/// True when `e` is the operation_aborted error with which cancellation unwinds a task.
bool is_cancellation(const std::exception_ptr& e);

namespace detail {

struct LocalFrame;
using LocalsPtr = std::shared_ptr<const LocalFrame>;

/// Whether virtual time is installed (see VirtualTime); set and cleared by the timer driver.
extern std::atomic<bool> virtual_time_on;
bool busy_begin_counted();

/// Virtual time counts runnable work so that it advances only when everything waits. Without it
/// (always, outside tests) this is one load: it runs on every schedule of every task.
inline bool busy_begin() {
  if (!virtual_time_on.load(std::memory_order_relaxed)) return false;
  return busy_begin_counted();
}
void busy_end();

/// One piece of a task's work: a type-erased callable kept inline when it is small, as asio's
/// resumption handlers and the runtime's own pieces are, so queueing one does not allocate.
class Piece {
 public:
  Piece() = default;
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, Piece>>>
  explicit Piece(F&& f) {
    emplace(std::forward<F>(f));
  }
  Piece(Piece&& o) noexcept { take(o); }
  Piece& operator=(Piece&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  ~Piece() { reset(); }

  /// Replaces what the piece holds with `f`, built in place.
  template <typename F, typename D = std::decay_t<F>>
  void emplace(F&& f) {
    reset();
    if constexpr (kFits<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  void operator()() { ops_->call(buf_); }
  void reset() noexcept {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(buf_);
  }

 private:
  static constexpr std::size_t kSize = 48;  // a move_only_function plus an error_code
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to) noexcept;  // also destroys `from`
    void (*destroy)(void*) noexcept;
  };
  template <typename D>
  static constexpr bool kFits = sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t) &&
                                std::is_nothrow_move_constructible_v<D>;
  template <typename D>
  static constexpr Ops kInlineOps{
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* from, void* to) noexcept {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) noexcept { static_cast<D*>(p)->~D(); }};
  template <typename D>
  static constexpr Ops kHeapOps{
      [](void* p) { (**static_cast<D**>(p))(); },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* p) noexcept { delete *static_cast<D**>(p); }};

  void take(Piece& o) noexcept {
    if (o.ops_ == nullptr) return;
    ops_ = std::exchange(o.ops_, nullptr);
    ops_->move(o.buf_, buf_);
  }

  alignas(std::max_align_t) unsigned char buf_[kSize];
  const Ops* ops_ = nullptr;
};

/// State shared by a task's handles, its executor and its body. Reference counted. The task is
/// itself the entry of its runtime's ready queue, so running a piece of it costs no allocation
/// beyond the piece itself.
class TaskCore {
 public:
  TaskCore(Runtime& runtime, bool coroutine);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Task states recycle through the worker's BlockCache.
  static void* operator new(std::size_t size) { return allocate_block(size); }
  static void operator delete(void* p, std::size_t size) noexcept { free_block(p, size); }

  Runtime& runtime() const { return *runtime_; }
  boost::asio::io_context& io_context() const { return *io_; }

  /// Queues `f` to run as part of this task. A task's pieces never run concurrently: pieces
  /// that arrive while one runs (a cancellation request, say) run right after it.
  template <typename F>
  void execute(F&& f) {
    // `pending_` counts pieces queued or running; whoever raises it from zero fills `first_`
    // and queues the task (the runner runs and empties `first_` before it lowers the count).
    if (pending_.fetch_add(1, std::memory_order_acq_rel) != 0) {
      std::lock_guard lock(mu_);
      overflow_.emplace_back(std::forward<F>(f));
      return;
    }
    first_.emplace(std::forward<F>(f));
    schedule();
  }

  /// Sets up a task that no other thread can see yet: `f` becomes its first piece and the task
  /// starts with `refs` references, counted without atomic read-modify-writes, one of them the
  /// ready queue's. `enqueue` then queues it.
  template <typename F>
  void prime(F&& f, int refs) {
    first_.emplace(std::forward<F>(f));
    pending_.store(1, std::memory_order_relaxed);
    refs_.store(refs, std::memory_order_relaxed);
  }
  /// Queues the task to run its first pending piece; the caller hands the queue a reference.
  void enqueue();

  bool running_here() const noexcept { return this_thread_state.core == this; }

  /// Requests cancellation: the body unwinds at its next suspension point. Idempotent.
  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  boost::asio::cancellation_slot cancel_slot() { return cancel_.slot(); }
  /// Frees the coroutine's cancellation state once the coroutine is gone, on the thread that ran it: it
  /// came from that thread's recycling cache, which runs dry if the task state dies elsewhere.
  void release_cancel_state() { cancel_.slot().clear(); }

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  /// Wakes `node`'s waiter when the task has finished (at once when it already has).
  void watch(WaitNode& node);
  void unwatch(WaitNode& node);
  /// Blocks the calling thread until the task has finished.
  void wait_blocking() const;

  /// Task-local values of this task (see TaskLocal); touched only by the task's own code.
  LocalsPtr locals;

  boost::intrusive::list_member_hook<> live_hook;  // the runtime's list of unfinished tasks
  unsigned char live_shard_ = 0;                   // which of them (set by Runtime::register_task)

  friend void intrusive_ptr_add_ref(TaskCore* c) noexcept { c->refs_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusive_ptr_release(TaskCore* c) noexcept {
    if (c->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
  }

 protected:
  /// Marks the task finished and wakes everything that waits for it.
  void finish();

  bool run_next_here_ = false;  // its first queueing prefers the spawning worker (see Runtime::spawn_lazy)
  /// Runs the finish hook, if any (see TaskState::set_on_finish).
  virtual void run_on_finish() = 0;

 private:
  friend class vornex::rt::Runtime;  // queues the task and runs or discards it

  void schedule();  // enqueue with a new reference
  /// Unwinds the task's body at its next suspension point (the abort flag is already set).
  void emit_cancel();
  void run();
  void discard() noexcept;
  static void run_piece(Piece& f) noexcept;
  static void report_stray_exception(const std::exception_ptr& e) noexcept;
  void drain();

  Runtime* runtime_;
  boost::asio::io_context* io_;
  const bool coroutine_;
  std::atomic<int> refs_{0};
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};

  TaskCore* next_ready_ = nullptr;       // the runtime's ready queue links through here
  std::atomic<std::size_t> pending_{0};  // pieces queued or running
  bool counted_ = false;                 // written by the poster, read by the runner
  Piece first_;                          // the piece that queued the task
  mutable SpinLock mu_;                  // guards the three fields below
  std::vector<Piece> overflow_;          // pieces that came while one ran
  WaitList watchers_;
  mutable bool blocked_on_ = false;      // a thread sleeps in wait_blocking

  boost::asio::cancellation_signal cancel_;  // emitted only from the task's own pieces
};

using TaskRef = boost::intrusive_ptr<TaskCore>;

/// A task's core plus the slot for its outcome.
template <typename T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;

  /// Stores the outcome (the first one wins) and finishes the task.
  void complete(std::expected<T, JoinError> outcome) {
    if (finished()) return;
    outcome_.emplace(std::move(outcome));
    finish();
  }

  /// Moves the outcome out of a finished task; allowed once.
  std::expected<T, JoinError> take() {
    if (!finished() || !outcome_) throw std::logic_error("task outcome is not available");
    std::expected<T, JoinError> out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

  JoinError error_from(const std::exception_ptr& e) const {
    if (abort_requested() && is_cancellation(e)) return JoinError::cancelled();
    return JoinError::panicked(e);
  }

  /// Called once, on the finishing thread, after the outcome is stored (task sets use it).
  void set_on_finish(std::move_only_function<void(TaskCore&)> f) { on_finish_ = std::move(f); }

 private:
  void run_on_finish() override {
    if (!on_finish_) return;
    auto f = std::move(on_finish_);
    f(*this);
  }

  std::optional<std::expected<T, JoinError>> outcome_;
  std::move_only_function<void(TaskCore&)> on_finish_;
};

}  // namespace detail

/// The executor of one task: everything a task's coroutine resumes with runs through it, so
/// the task's code never runs on two threads at once and knows which task it belongs to.
class TaskExecutor {
 public:
  explicit TaskExecutor(detail::TaskRef core, bool never_blocking = false) noexcept
      : core_(std::move(core)), never_(never_blocking) {}
  // Reference counting cannot throw; asio requires executors to say so.
  TaskExecutor(const TaskExecutor& o) noexcept : core_(o.core_), never_(o.never_) {}
  TaskExecutor(TaskExecutor&& o) noexcept : core_(std::move(o.core_)), never_(o.never_) {}
  TaskExecutor& operator=(const TaskExecutor& o) noexcept {
    core_ = o.core_;
    never_ = o.never_;
    return *this;
  }
  TaskExecutor& operator=(TaskExecutor&& o) noexcept {
    core_ = std::move(o.core_);
    never_ = o.never_;
    return *this;
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return core_->io_context();
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  TaskExecutor require(boost::asio::execution::blocking_t::never_t) const { return TaskExecutor(core_, true); }
  TaskExecutor require(boost::asio::execution::blocking_t::possibly_t) const { return TaskExecutor(core_, false); }

  template <typename F>
  void execute(F&& f) const {
    // Already inside this task on this thread: running inline keeps the task serial.
    if (!never_ && core_->running_here()) {
      std::decay_t<F> local(std::forward<F>(f));
      local();
      return;
    }
    core_->execute(std::forward<F>(f));
  }

  /// Queues `f` on the task, never running it inline.
  template <typename F>
  void post(F&& f) const {
    core_->execute(std::forward<F>(f));
  }

  /// Lets go of the task without releasing a reference: for an executor made from one it never owned.
  void forget() noexcept { core_.detach(); }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.core_ == b.core_ && a.never_ == b.never_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  detail::TaskRef core_;
  bool never_;
};

/// Cancels a task from anywhere; copyable, and does not keep the task from finishing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(detail::TaskRef core) : core_(std::move(core)) {}
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->finished(); }

 private:
  detail::TaskRef core_;
};

namespace detail {

template <typename T>
awaitable<std::expected<T, JoinError>> join_task(boost::intrusive_ptr<TaskState<T>> st) {
  if (!st->finished()) {
    LinkedWait wait([&st](WaitNode& node) { st->unwatch(node); });
    co_await suspend(wait.waiter, [&] { st->watch(wait.node); });
    wait.woken();
  }
  co_return st->take();
}

}  // namespace detail

/// Handle of a spawned task. Dropping it detaches the task (it keeps running); `abort` cancels
/// it; `join` waits for its outcome.
template <typename T>
class Task {
 public:
  Task() = default;
  explicit Task(boost::intrusive_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_ && st_->finished(); }
  /// Cancels the task: it unwinds at its next suspension point, running its guards.
  void abort() const {
    if (st_) st_->abort();
  }
  AbortHandle abort_handle() const& { return AbortHandle(st_); }
  /// The abort handle, taking over this handle's reference (the handle is left empty).
  AbortHandle abort_handle() && { return AbortHandle(detail::TaskRef(std::move(st_))); }

  /// Waits for the task to end and takes its value or the reason it has none. Cancelling the
  /// wait does not cancel the task. The outcome can be taken once.
  awaitable<std::expected<T, JoinError>> join() const {
    if (!st_) throw std::logic_error("join on an empty task handle");
    return detail::join_task<T>(st_);
  }

  /// Internal: the shared state (used by block_on and task sets).
  detail::TaskState<T>& state() const { return *st_; }

 private:
  boost::intrusive_ptr<detail::TaskState<T>> st_;
};

namespace detail {

/// Finishes the task as cancelled when its body's frame is destroyed before it completed
/// (a runtime that shuts down destroys the frames it still holds, run or not). It is a
/// parameter of the task's entry point, so it exists from the moment the frame does.
template <typename T>
class FinishGuard {
 public:
  explicit FinishGuard(boost::intrusive_ptr<TaskState<T>> st) noexcept : st_(std::move(st)) {}
  FinishGuard(FinishGuard&&) noexcept = default;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (!st_) return;
    if (!st_->finished()) st_->complete(std::unexpected(JoinError::cancelled()));
    st_->release_cancel_state();
  }
  TaskState<T>& state() const noexcept { return *st_; }

 private:
  boost::intrusive_ptr<TaskState<T>> st_;
};

using EntryPoint = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point,
                                          boost::asio::any_io_executor>;
using AwaitableThread = boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>;

/// The bottom frame of every spawned task: runs the user's coroutine and stores what it gave.
/// Being asio's thread entry point itself, it replaces co_spawn's own entry frame, the
/// dispatch that starts it, the post that ends it and its completion handler.
template <typename T>
EntryPoint run_task(FinishGuard<T> guard, awaitable<T> body) {
  TaskState<T>& st = guard.state();
  if (st.abort_requested()) co_return;  // aborted before it ever ran: the guard reports it
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st.complete({});
    } else {
      st.complete(std::expected<T, JoinError>(std::in_place, co_await std::move(body)));
    }
  } catch (...) {
    st.complete(std::unexpected(st.error_from(std::current_exception())));
  }
}

/// Runs `body` as the coroutine of the task that `guard` finishes: called by the task's first piece. The
/// coroutine's cancellation state hangs directly off the task's cancellation signal.
template <typename T>
void start_coroutine(FinishGuard<T> guard, awaitable<T> body) {
  TaskState<T>& st = guard.state();
  boost::asio::cancellation_slot slot = st.cancel_slot();
  // The thread's copy of the executor counts a reference of its own; the one it is copied from borrows the
  // guard's instead of counting one more.
  boost::asio::any_io_executor ex(TaskExecutor(TaskRef(&st, false)));
  AwaitableThread thread(run_task<T>(std::move(guard), std::move(body)), ex, slot,
                         boost::asio::cancellation_state(slot));
  ex.target<TaskExecutor>()->forget();
  thread.launch();
}

/// Makes `body` the first piece of the new task `st` (see TaskCore::prime), with references for the handle
/// `st` becomes, the piece and the ready queue. The piece holds the finish guard until the coroutine runs,
/// so a task dropped before it ever ran still reports itself cancelled.
template <typename T>
void prime_task(TaskState<T>* st, awaitable<T> body) {
  FinishGuard<T> guard(boost::intrusive_ptr<TaskState<T>>(st, false));
  st->prime([guard = std::move(guard), body = std::move(body)]() mutable {
    start_coroutine(std::move(guard), std::move(body));
  }, 3);
}

/// A task whose body is made by `make()` on its first run, on the worker that runs it: its
/// coroutine frames are then allocated and freed by one thread, which costs the allocator far less
/// than frames made by a spawning thread and freed by another.
template <typename T, typename F>
class LazyTaskState final : public TaskState<T> {
 public:
  LazyTaskState(Runtime& runtime, F make, bool run_next_here) : TaskState<T>(runtime, true), make_(std::move(make)) {
    this->run_next_here_ = run_next_here;
  }

  awaitable<T> make_body() {
    awaitable<T> body = std::move (*make_)();
    make_.reset();  // what the maker held has moved into the body
    return body;
  }

 private:
  std::optional<F> make_;
};

/// Primes the lazily made task `st` like prime_task. The first piece holds the finish guard until the body
/// exists, so a task dropped before it ever ran still reports itself cancelled.
template <typename T, typename F>
void prime_lazy_task(LazyTaskState<T, F>* st) {
  FinishGuard<T> guard(boost::intrusive_ptr<TaskState<T>>(st, false));
  st->prime([guard = std::move(guard), st]() mutable {
    if (st->abort_requested()) return;  // never made; the guard reports the task cancelled
    start_coroutine(std::move(guard), st->make_body());
  }, 3);
}

}  // namespace detail
}  // namespace vornex::rt
