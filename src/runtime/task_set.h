// A set of tasks that yields them as they finish and cancels the rest when it is destroyed.
#pragma once

#include "runtime/runtime.h"
#include "runtime/task.h"

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vornex::rt {

namespace detail {
template <typename T>
struct TaskSetState {
  std::mutex mu;
  std::unordered_map<TaskCore*, boost::intrusive_ptr<TaskState<T>>> live;
  std::deque<boost::intrusive_ptr<TaskState<T>>> done;  // finished, not yet joined
  WaitList waiters;
  bool closed = false;

  void on_finished(TaskState<T>& st) {
    Wakeups wakeups;
    std::lock_guard lock(mu);
    if (closed) return;
    live.erase(&st);
    done.emplace_back(&st);
    wake_all(waiters, wakeups);
  }
};
}  // namespace detail

template <typename T>
class TaskSet {
 public:
  TaskSet() : state_(std::make_shared<detail::TaskSetState<T>>()) {}
  /// Aborts every task still in the set (they unwind on their own threads).
  ~TaskSet() {
    if (!state_) return;
    abort_all();
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->live.clear();
    state_->done.clear();
  }
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;

  /// Starts `body` as a task of this set on the current runtime.
  void spawn(awaitable<T> body) { spawn(current_runtime(), std::move(body)); }

  /// Starts `body` as a task of this set on the current runtime, with the calling task's
  /// task-local values (see rt::spawn_child).
  void spawn_child(awaitable<T> body) { add(current_runtime(), std::move(body), current_locals()); }

  /// Starts `body` as a task of this set on `runtime`.
  void spawn(Runtime& runtime, awaitable<T> body) { add(runtime, std::move(body), nullptr); }

  /// The outcome of the next task to finish; nullopt when the set is empty.
  awaitable<std::optional<std::expected<T, JoinError>>> join_next() {
    auto state = state_;
    for (;;) {
      boost::intrusive_ptr<detail::TaskState<T>> next;
      {
        std::lock_guard lock(state->mu);
        if (!state->done.empty()) {
          next = std::move(state->done.front());
          state->done.pop_front();
        } else if (state->live.empty()) {
          co_return std::nullopt;
        }
      }
      if (next) co_return next->take();
      detail::LinkedWait wait(detail::unlink_under(state->mu, state->waiters));
      co_await detail::suspend(wait.waiter, [&] {
        std::lock_guard lock(state->mu);
        if (!state->done.empty() || state->live.empty()) {
          wait.waiter.wake();
          return;
        }
        state->waiters.push_back(wait.node);
      });
      wait.woken();
    }
  }

  /// Aborts every running task of the set; their outcomes (cancelled) still come out of join_next.
  void abort_all() {
    std::vector<detail::TaskRef> live;
    {
      std::lock_guard lock(state_->mu);
      for (auto& [core, st] : state_->live) live.emplace_back(st);
    }
    for (auto& core : live) core->abort();
  }

  /// Tasks not yet joined (running or finished).
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->live.size() + state_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  void add(Runtime& runtime, awaitable<T> body, detail::LocalsPtr locals) {
    auto state = state_;
    Task<T> task = runtime.spawn_with_locals(
        std::move(body), std::move(locals), [state](detail::TaskCore& core) {
          state->on_finished(static_cast<detail::TaskState<T>&>(core));
        });
    std::lock_guard lock(state_->mu);
    // A task that already finished has been put on the done list by its hook.
    if (!task.is_finished()) state_->live.emplace(&task.state(), &task.state());
  }

  std::shared_ptr<detail::TaskSetState<T>> state_;
};

}  // namespace vornex::rt
