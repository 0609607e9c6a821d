// Asynchronous mutex around a value, served in arrival order.
#pragma once

#include <optional>
#include <utility>

#include "runtime/semaphore.h"

namespace vornex::rt {

/// Exclusive access to the value of a Mutex; released when dropped.
template <typename T>
class MutexGuard {
 public:
  MutexGuard(Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) = delete;
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Permit permit_;
  T* value_;
};

template <typename T>
class Mutex {
 public:
  template <typename... Args>
  explicit Mutex(Args&&... args) : sem_(1), value_(std::forward<Args>(args)...) {}

  /// Waits for the value; waiters are served in arrival order.
  awaitable<MutexGuard<T>> lock() {
    Permit p = co_await sem_.acquire();
    co_return MutexGuard<T>(std::move(p), &value_);
  }

  /// The value when it is free and nobody waits for it; never overtakes a waiter.
  std::optional<MutexGuard<T>> try_lock() {
    std::optional<Permit> p = sem_.try_acquire();
    if (!p) return std::nullopt;
    return MutexGuard<T>(std::move(*p), &value_);
  }

 private:
  Semaphore sem_;
  T value_;
};

}  // namespace vornex::rt
