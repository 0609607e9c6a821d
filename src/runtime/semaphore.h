// FIFO counting semaphore: permits go to waiters strictly in the order they began to wait.
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace vornex::rt {

class Semaphore;

/// One permit; returned to its semaphore when dropped (also while a cancelled task unwinds).
/// The semaphore must outlive its permits.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  ~Permit() { release(); }

  bool held() const { return sem_ != nullptr; }
  /// Returns the permit now.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_ = nullptr;
};

class Semaphore {
 public:
  /// The most permits a semaphore holds.
  static constexpr std::size_t max_permits = std::numeric_limits<std::size_t>::max() >> 3;

  /// Throws std::invalid_argument above max_permits.
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit. Waiters are served in arrival order, and a newcomer never overtakes
  /// a waiter. A cancelled wait leaves the queue and takes nothing.
  awaitable<Permit> acquire();
  /// A permit when one is free and nobody waits.
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  /// How many acquires are queued (for diagnostics and tests).
  std::size_t waiting() const;
  /// Adds permits (handed to waiters first).
  void add_permits(std::size_t n);

 private:
  friend class Permit;
  void release_one() { add_permits(1); }
  void grant_locked(detail::Wakeups& wakeups);

  mutable std::mutex mu_;
  std::size_t permits_;
  detail::WaitList waiters_;
};

inline void Permit::release() {
  if (sem_ != nullptr) std::exchange(sem_, nullptr)->release_one();
}

}  // namespace vornex::rt
