// FIFO semaphore: hand-off of permits to queued waiters.
#include "runtime/semaphore.h"

#include <stdexcept>

namespace vornex::rt {

// Free permits are counted under mu_, and a permit that comes back goes to the queue before
// newcomers. A dropped Permit returns through add_permits, whose grant lowers the count on the
// waiter's behalf. The woken acquire thus only wraps a permit already taken for it.
Semaphore::Semaphore(std::size_t permits) : permits_(permits) {
  if (permits > max_permits) throw std::invalid_argument("semaphore permit count above the maximum");
}

awaitable<Permit> Semaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  detail::LinkedWait wait(detail::unlink_under(mu_, waiters_));
  co_await detail::suspend(wait.waiter, [&] {
    std::lock_guard lock(mu_);
    // A permit may have come back since try_acquire failed, while this node was not yet queued.
    if (waiters_.empty() && permits_ > 0) {
      --permits_;
      wait.waiter.wake();
      return;
    }
    waiters_.push_back(wait.node);
  });
  wait.woken();
  // Resumed normally: whoever woke us transferred a permit.
  co_return Permit(this);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || permits_ == 0) return std::nullopt;
  --permits_;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void Semaphore::add_permits(std::size_t n) {
  detail::Wakeups wakeups;
  std::lock_guard lock(mu_);
  permits_ += n;
  grant_locked(wakeups);
}

void Semaphore::grant_locked(detail::Wakeups& wakeups) {
  // With one permit and a cancelled waiter ahead of a live one, the count goes 1, 0, 1, so the
  // loop continues and the live one gets it.
  while (permits_ > 0 && !waiters_.empty()) {
    detail::WaitNode& n = waiters_.front();
    waiters_.pop_front();
    --permits_;
    if (!wakeups.add(*n.waiter)) ++permits_;  // that wait was cancelled: the permit stays here
  }
}

}  // namespace vornex::rt
