// Task-local values: set for the length of a scope within one task, visible to that task's code
// on whatever worker thread it resumes, and to operations it runs through block_on.
#pragma once

#include "runtime/task.h"
#include "runtime/thread_state.h"

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vornex::rt {

namespace detail {
/// One scope's value; frames form an immutable chain from the innermost scope outwards.
struct LocalFrame {
  const void* key;
  std::shared_ptr<const void> value;
  LocalsPtr parent;
};
}  // namespace detail

template <typename T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  /// Runs `body` with this local set to `value` in the current task; the outer value (or none)
  /// is back when `body` ends, also by exception. Tasks spawned inside do not inherit it.
  template <typename R>
  awaitable<R> scope(T value, awaitable<R> body) const {
    detail::TaskCore* core = detail::this_thread_state.core;
    if (core == nullptr) throw std::logic_error("TaskLocal::scope needs to run inside a task");
    detail::LocalsPtr saved = core->locals;
    core->locals = std::make_shared<const detail::LocalFrame>(
        detail::LocalFrame{this, std::make_shared<const T>(std::move(value)), saved});
    detail::ScopeExit restore([core, &saved] { core->locals = std::move(saved); });
    if constexpr (std::is_void_v<R>) {
      co_await std::move(body);
    } else {
      co_return co_await std::move(body);
    }
  }

  /// Task-local values in which this local is `value`, to start tasks with it set from their first instruction
  /// (Runtime::spawn_with_locals); one set can start any number of tasks.
  detail::LocalsPtr bind(T value) const {
    return std::make_shared<const detail::LocalFrame>(
        detail::LocalFrame{this, std::make_shared<const T>(std::move(value)), nullptr});
  }

  /// The value of the innermost enclosing scope in the current task; null outside any.
  const T* get() const {
    const detail::TaskCore* core = detail::this_thread_state.core;
    if (core == nullptr) return nullptr;
    for (const detail::LocalFrame* f = core->locals.get(); f != nullptr; f = f->parent.get()) {
      if (f->key == this) return static_cast<const T*>(f->value.get());
    }
    return nullptr;
  }
};

}  // namespace vornex::rt
