// Asynchronous read-write lock served in arrival order: a waiting writer holds back the readers
// that arrive after it, and consecutive waiting readers enter together.
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace vornex::rt {

/// The lock without data; RwLock<T> wraps it around a value.
class RawRwLock {
 public:
  RawRwLock() = default;
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;

  awaitable<void> lock_shared();
  awaitable<void> lock();
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

 private:
  enum Mode : int { kRead = 0, kWrite = 1 };
  awaitable<void> acquire(Mode mode);
  bool grantable_locked(Mode mode) const;
  void take_locked(Mode mode);
  void grant_locked(detail::Wakeups& wakeups);

  detail::SpinLock mu_;  // held for a few instructions at a time
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
};

/// Shared access to the value of an RwLock; released when dropped.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(RawRwLock* lock, const T* value) : lock_(lock), value_(value) {}
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (lock_ != nullptr) lock_->unlock_shared();
  }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  RawRwLock* lock_;
  const T* value_;
};

/// Exclusive access to the value of an RwLock; released when dropped.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(RawRwLock* lock, T* value) : lock_(lock), value_(value) {}
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (lock_ != nullptr) lock_->unlock();
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  RawRwLock* lock_;
  T* value_;
};

/// A value behind an asynchronous read-write lock.
template <typename T>
class RwLock {
 public:
  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  /// Waits for shared access.
  awaitable<ReadGuard<T>> read() {
    co_await lock_.lock_shared();
    co_return ReadGuard<T>(&lock_, &value_);
  }
  /// Waits for exclusive access.
  awaitable<WriteGuard<T>> write() {
    co_await lock_.lock();
    co_return WriteGuard<T>(&lock_, &value_);
  }

  /// Shared access when it is free now and nobody waits.
  std::optional<ReadGuard<T>> try_read() {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return std::optional<ReadGuard<T>>(std::in_place, &lock_, &value_);
  }
  /// Exclusive access when it is free now and nobody waits.
  std::optional<WriteGuard<T>> try_write() {
    if (!lock_.try_lock()) return std::nullopt;
    return std::optional<WriteGuard<T>>(std::in_place, &lock_, &value_);
  }

 private:
  RawRwLock lock_;
  T value_;
};

}  // namespace vornex::rt
