// Read-write lock: one FIFO queue of read and write requests, granted from its head.
#include "runtime/rwlock.h"

namespace vornex::rt {

// Whoever changes the state under mu_ also decides who owns the lock: a request that finds it free
// takes it directly, any other queues until an unlock grants it. A woken waiter therefore already
// owns the lock and never competes for it again. Newcomers are refused while anyone queues, so
// later readers cannot overtake a waiting writer.
awaitable<void> RawRwLock::lock_shared() { return acquire(kRead); }
awaitable<void> RawRwLock::lock() { return acquire(kWrite); }

bool RawRwLock::grantable_locked(Mode mode) const {
  return mode == kRead ? !writer_ : (!writer_ && readers_ == 0);
}

void RawRwLock::take_locked(Mode mode) {
  if (mode == kRead) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

bool RawRwLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !grantable_locked(kRead)) return false;
  take_locked(kRead);
  return true;
}

bool RawRwLock::try_lock() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || !grantable_locked(kWrite)) return false;
  take_locked(kWrite);
  return true;
}

awaitable<void> RawRwLock::acquire(Mode mode) {
  if (mode == kRead ? try_lock_shared() : try_lock()) co_return;
  detail::LinkedWait wait(detail::unlink_under(mu_, waiters_), mode);
  co_await detail::suspend(wait.waiter, [&] {
    std::lock_guard lock(mu_);
    // Tested again because an unlock may have come since the failed try, when this node was not
    // yet queued to be granted anything.
    if (waiters_.empty() && grantable_locked(mode)) {
      take_locked(mode);
      wait.waiter.wake();
      return;
    }
    waiters_.push_back(wait.node);
  });
  wait.woken();
}

void RawRwLock::unlock_shared() {
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  --readers_;
  grant_locked(wakeups);
}

void RawRwLock::unlock() {
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  writer_ = false;
  grant_locked(wakeups);
}

void RawRwLock::grant_locked(detail::Wakeups& wakeups) {
  while (!waiters_.empty()) {
    detail::WaitNode& n = waiters_.front();
    const Mode mode = static_cast<Mode>(n.tag);
    // With a writer then a reader queued behind two readers, the first unlock_shared stops here at
    // readers_ 1; the second grants the writer, and the reader stays queued.
    if (!grantable_locked(mode)) return;
    waiters_.pop_front();
    take_locked(mode);
    if (wakeups.add(*n.waiter)) continue;
    // That wait was cancelled: undo the grant.
    if (mode == kRead) {
      --readers_;
    } else {
      writer_ = false;
    }
  }
}

}  // namespace vornex::rt
