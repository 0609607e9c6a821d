// The timer driver: one thread that fires timers on the real clock, or advances virtual time
// when the runtimes are idle.
#include "runtime/time.h"

#include "runtime/blocking_pool.h"
#include "runtime/task.h"

#include <boost/intrusive/set.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vornex::rt {
namespace detail {
// Outside the timer driver so that busy_begin can test it inline, without reaching the driver.
std::atomic<bool> virtual_time_on{false};
}  // namespace detail
namespace {

using Nanos = std::chrono::nanoseconds;

// Keeps the pending timers ordered by deadline, then by arrival, and wakes their waiters from one
// background thread. Entries are linked by add and taken out by fire_due or remove, under mu_;
// their memory belongs to the sleeping frames. The clock behind now() is the steady clock plus a
// skew, or a stored counter while virtual time is on. After each wait drive looks at the whole
// state afresh, so a spurious or needless notify does no harm.
class Timers {
 public:
  Timers() {
    std::thread([this] { drive(); }).detach();  // lives as long as the process
  }

  Instant now() const {
    // The acquire load pairs with the release store in enter_virtual, so a thread that sees
    // virtual time on also sees the counter seeded.
    if (detail::virtual_time_on.load(std::memory_order_acquire)) {
      return Instant(Nanos(virtual_now_.load(std::memory_order_acquire)));
    }
    return Clock::now() + Nanos(skew_.load(std::memory_order_relaxed));
  }

  void add(detail::TimerEntry& e) {
    std::lock_guard lock(mu_);
    if (e.deadline <= now()) {
      e.waiter->wake();
      return;
    }
    e.seq = seq_++;
    const bool earliest = set_.empty() || e < *set_.begin();
    set_.insert(e);
    if (earliest || detail::virtual_time_on.load(std::memory_order_relaxed)) cv_.notify_all();
  }

  void remove(detail::TimerEntry& e) {
    std::lock_guard lock(mu_);
    if (e.is_linked()) set_.erase(set_.iterator_to(e));
  }

  void enter_virtual(bool auto_advance) {
    std::lock_guard lock(mu_);
    if (detail::virtual_time_on.load()) throw std::logic_error("virtual time is already installed");
    // Seeded before the flag goes up, from the same sum now() was returning, so the clock does not
    // jump on entry.
    virtual_now_.store((Clock::now() + Nanos(skew_.load())).time_since_epoch().count());
    auto_advance_ = auto_advance;
    detail::virtual_time_on.store(true, std::memory_order_release);
    cv_.notify_all();
  }

  void leave_virtual() {
    std::lock_guard lock(mu_);
    const std::int64_t real = Clock::now().time_since_epoch().count();
    // Example: virtual time ends at 160 s while the steady clock reads 105 s, so the skew becomes
    // 55 s and now() carries on from 160 s. If virtual time has fallen behind, the old skew is
    // larger and stays.
    skew_.store(std::max(skew_.load(), virtual_now_.load() - real));
    detail::virtual_time_on.store(false, std::memory_order_release);
    cv_.notify_all();
  }

  void advance(Duration d) {
    std::lock_guard lock(mu_);
    if (!detail::virtual_time_on.load()) throw std::logic_error("advance needs virtual time");
    virtual_now_.fetch_add(d.count());
    fire_due();
  }

  // The result says whether the work was counted. Only a true may be followed by busy_end, since
  // work begun under real time never raised the count.
  bool busy_begin() {
    if (!detail::virtual_time_on.load(std::memory_order_relaxed)) return false;
    busy_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  void busy_end() {
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The driver tests busy_ and starts its wait under mu_; taking the lock here keeps this
      // notify from falling between the two and being lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

 private:
  void fire_due() {
    const Instant t = now();
    while (!set_.empty() && set_.begin()->deadline <= t) {
      detail::TimerEntry& e = *set_.begin();
      // Unlinked before the wake, because the woken frame owns the entry. That frame's own remove
      // needs mu_, so the entry outlasts this step.
      set_.erase(set_.begin());
      e.waiter->wake();
    }
  }

  void drive() {
    detail::set_thread_name("vornex-timer");
    std::unique_lock lock(mu_);
    for (;;) {
      if (detail::virtual_time_on.load()) {
        if (auto_advance_ && !set_.empty() && busy_.load(std::memory_order_acquire) == 0) {
          const std::int64_t next = set_.begin()->deadline.time_since_epoch().count();
          if (next > virtual_now_.load()) virtual_now_.store(next);
          fire_due();
          continue;
        }
        cv_.wait(lock);
        continue;
      }
      fire_due();
      if (set_.empty()) {
        cv_.wait(lock);
      } else {
        // A far deadline is waited for in day-long steps, which keeps the arithmetic in range.
        const Instant cap = Clock::now() + std::chrono::hours(24);
        const Instant due = set_.begin()->deadline;
        const Nanos skew(skew_.load());
        // Deadlines are on the runtime clock but the wait is on the steady clock, hence minus the
        // skew: due at 200 s with a skew of 55 s waits until 145 s.
        cv_.wait_until(lock, due - cap > skew ? cap : due - skew);
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  boost::intrusive::multiset<detail::TimerEntry> set_;
  std::uint64_t seq_ = 0;
  bool auto_advance_ = true;
  std::atomic<std::int64_t> virtual_now_{0};
  std::atomic<std::int64_t> skew_{0};  // keeps the clock monotonic after virtual time ends
  std::atomic<std::int64_t> busy_{0};
};

Timers& timers() {
  static Timers* const t = new Timers();  // never destroyed: its thread runs until exit
  return *t;
}

}  // namespace

Instant now() { return timers().now(); }

Instant deadline_after(Duration d) {
  const Instant t = now();
  if (d <= Duration::zero()) return t;
  if (d > Instant::max() - t) return Instant::max();
  return t + d;
}

awaitable<void> sleep_until(Instant deadline) {
  detail::Waiter w;
  detail::TimerEntry entry(w, deadline);
  // Declared after entry, so it is destroyed first and unlinks the timer before its memory goes,
  // also when the wait is cancelled.
  detail::ScopeExit remove([&] { detail::remove_timer(entry); });
  co_await detail::suspend(w, [&] { detail::add_timer(entry); });
}

// Not a coroutine itself: the deadline is fixed when this is called, not when the result is
// awaited.
awaitable<void> sleep_for(Duration d) { return sleep_until(deadline_after(d)); }

VirtualTime::VirtualTime(bool auto_advance) { timers().enter_virtual(auto_advance); }
VirtualTime::~VirtualTime() { timers().leave_virtual(); }
void VirtualTime::advance(Duration d) { timers().advance(d); }

namespace detail {
void add_timer(TimerEntry& entry) { timers().add(entry); }
void remove_timer(TimerEntry& entry) { timers().remove(entry); }
bool busy_begin_counted() { return timers().busy_begin(); }
void busy_end() { timers().busy_end(); }
}  // namespace detail

}  // namespace vornex::rt
