// A process-wide slot filled once under the interpreter lock, with retry after failure.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "py/fatal.h"

namespace vornex::py {

/// Guards a lazily created process-wide object. The creating thread keeps the
/// interpreter lock; a thread that finds another one creating waits with the lock
/// released. A failed creation leaves the slot empty, so a later request retries.
class GilOnce {
 public:
  /// Runs `make` (which returns false with a Python error set on failure) unless a
  /// creation already succeeded. Returns true once the slot is filled.
  template <typename Make>
  bool run(Make&& make) {
    if (done_.load(std::memory_order_acquire)) return true;
    for (;;) {
      std::unique_lock lock(mutex_);
      if (done_.load(std::memory_order_relaxed)) return true;
      if (!busy_) break;
      if (owner_ == std::this_thread::get_id()) fatal("lazy object requested while it is being created");
      lock.unlock();
      Py_BEGIN_ALLOW_THREADS
      {
        std::unique_lock wait_lock(mutex_);
        cv_.wait(wait_lock, [&] { return !busy_; });
      }
      Py_END_ALLOW_THREADS
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = true;
      owner_ = std::this_thread::get_id();
    }
    bool ok = make();
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      owner_ = {};
      if (ok) done_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    return ok;
  }

  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::thread::id owner_;
};

}  // namespace vornex::py
