// Task state: outcome, watchers, cancellation and the serial executor's queue.
#include "runtime/task.h"

#include "runtime/log.h"
#include "runtime/runtime.h"

#include <boost/system/system_error.hpp>

#include <thread>

namespace vornex::rt {

std::string JoinError::message() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  try {
    std::rethrow_exception(cause_);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked: unknown exception";
  }
}

void JoinError::rethrow() const {
  if (kind_ == Kind::Panicked && cause_) std::rethrow_exception(cause_);
  throw boost::system::system_error(boost::asio::error::operation_aborted, "task was cancelled");
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

TaskCore::TaskCore(Runtime& runtime, bool coroutine)
    : runtime_(&runtime), io_(&runtime.io_context()), coroutine_(coroutine) {}

TaskCore::~TaskCore() = default;

void TaskCore::schedule() {
  intrusive_ptr_add_ref(this);  // held by the ready queue until the run ends
  enqueue();
}

void TaskCore::enqueue() {
  counted_ = busy_begin();
  runtime_->post_ready(*this, std::exchange(run_next_here_, false) || this_thread_state.wake_here);
}

void TaskCore::run() {
  const bool counted = counted_;
  {
    CurrentTaskScope scope(this);
    // Run in place: nothing refills `first_` while the count is above zero.
    run_piece(first_);
    first_.reset();
    drain();
  }
  if (counted) busy_end();
}

void TaskCore::discard() noexcept {
  // Destroying a piece may queue another (a dropped coroutine thread posts its own unwinding);
  // those are dropped too, outside the lock.
  first_.reset();
  for (;;) {
    std::vector<Piece> pieces;
    {
      std::lock_guard lock(mu_);
      pieces.swap(overflow_);
    }
    if (pieces.empty()) break;
  }
  if (counted_) busy_end();
}

void TaskCore::run_piece(Piece& f) noexcept {
  try {
    f();
  } catch (...) {
    report_stray_exception(std::current_exception());
  }
}

void TaskCore::abort() {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  emit_cancel();
}

void TaskCore::emit_cancel() {
  if (!coroutine_ || finished()) return;
  // Emitting must not race the task's own code, so it runs as one of the task's pieces.
  execute([self = TaskRef(this)] {
    if (!self->finished()) self->cancel_.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::watch(WaitNode& node) {
  std::lock_guard lock(mu_);
  if (finished()) {
    node.waiter->wake();
    return;
  }
  watchers_.push_back(node);
}

void TaskCore::unwatch(WaitNode& node) {
  std::lock_guard lock(mu_);
  unlink(watchers_, node);
}

void TaskCore::wait_blocking() const {
  {
    std::lock_guard lock(mu_);
    if (finished()) return;
    blocked_on_ = true;
  }
  while (!finished()) finished_.wait(false, std::memory_order_acquire);
}

void TaskCore::finish() {
  bool notify = false;
  {
    Wakeups wakeups;
    std::lock_guard lock(mu_);
    finished_.store(true, std::memory_order_release);
    wake_all(watchers_, wakeups);
    notify = blocked_on_;
  }
  // Notifying touches a process-wide table; only block_on callers need it. The lock orders the flag with the
  // sleeper's announcement, so no fence is needed.
  if (notify) finished_.notify_all();
  run_on_finish();
  if (coroutine_) runtime_->unregister_task(*this);
}

void TaskCore::drain() {
  while (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    // Another piece was counted; its poster may still be on its way to the queue.
    Piece next;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!overflow_.empty()) {
          next = std::move(overflow_.front());
          overflow_.erase(overflow_.begin());
          break;
        }
      }
      std::this_thread::yield();
    }
    run_piece(next);
  }
}

void TaskCore::report_stray_exception(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    VX_ERROR("vornex::runtime", "exception escaped a task handler: {}", err.what());
  } catch (...) {
    VX_ERROR("vornex::runtime", "unknown exception escaped a task handler");
  }
}

}  // namespace detail
}  // namespace vornex::rt
