// The one suspension mechanism of the runtime's primitives: a waiter in the waiting coroutine's
// frame, nodes that link it into the wait lists of its sources, and the cancellable async op.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vornex::rt {

/// Shorthand for the coroutine type every asynchronous operation of the engine returns.
template <typename T = void>
using awaitable = boost::asio::awaitable<T>;

/// Tells the processor the caller is spinning on a value another thread will change.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

namespace detail {

/// A lock for a few instructions' worth of work that many threads take often: waiting spins
/// instead of sleeping in the kernel, and yields if the holder was descheduled.
class SpinLock {
 public:
  void lock() noexcept {
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    lock_contended();
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  // Out of line, so that the uncontended path stays a few instructions wherever it is inlined.
  [[gnu::noinline]] void lock_contended() noexcept {
    for (int spins = 0;;) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64) cpu_relax();
        else std::this_thread::yield();
      }
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
    }
  }

  std::atomic<bool> locked_{false};
};

/// Wake-up slot of one suspended coroutine. The first `wake` wins: either a source resumes the
/// coroutine normally or cancellation resumes it with operation_aborted; later wakes do nothing.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  /// Resumes the coroutine (through its own executor, never inline); false when already woken.
  bool wake(boost::system::error_code ec = {}) {
    if (!claim()) return false;
    resume(ec);
    return true;
  }

  /// Decides that this caller wakes the waiter; false when someone already did.
  bool claim() { return !woken_.exchange(true, std::memory_order_acq_rel); }

  /// Resumes a claimed waiter. Only the claimer calls it, once.
  void resume(boost::system::error_code ec = {});

  template <typename Handler>
  void install(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Cancel>(this);
    executor_ = boost::asio::get_associated_executor(handler);
    handler_ = std::forward<Handler>(handler);
  }

 private:
  struct Cancel {
    Waiter* waiter;
    void operator()(boost::asio::cancellation_type) const {
      waiter->wake(boost::asio::error::operation_aborted);
    }
  };

  std::atomic<bool> woken_{false};
  boost::asio::any_io_executor executor_;
  std::move_only_function<void(boost::system::error_code)> handler_;
};

using ListHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

/// Links a waiter into one source's wait list. `tag` and `slot` carry what the source needs
/// (a read or write request, or where to hand over an item).
struct WaitNode : ListHook {
  explicit WaitNode(Waiter& w, int tag_ = 0, void* slot_ = nullptr) : waiter(&w), tag(tag_), slot(slot_) {}
  Waiter* waiter;
  int tag;
  void* slot;
};

using WaitList = boost::intrusive::list<WaitNode, boost::intrusive::constant_time_size<false>>;

/// Unlinks `node` when it is still linked; the caller holds the list's lock.
inline void unlink(WaitList& list, WaitNode& node) {
  if (node.is_linked()) list.erase(list.iterator_to(node));
}

/// Waiters claimed under a source's lock and resumed once it is released, so that the lock is
/// never held across the hand-over to another thread. Declare it before the lock guard.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (Waiter* w : claimed_) w->resume();
  }
  /// Claims `w`; false when it was already woken (a cancelled wait, say).
  bool add(Waiter& w) {
    if (!w.claim()) return false;
    claimed_.push_back(&w);
    return true;
  }

 private:
  boost::container::small_vector<Waiter*, 2> claimed_;
};

/// Unlinks every node and claims its waiter; the caller holds the list's lock.
inline void wake_all(WaitList& list, Wakeups& wakeups) {
  while (!list.empty()) {
    WaitNode& n = list.front();
    list.pop_front();
    wakeups.add(*n.waiter);
  }
}

/// Counts one more sender of a channel state (fields `mu`, `senders`, `waiters`).
template <typename State>
void add_sender(const std::shared_ptr<State>& st) {
  if (!st) return;
  std::lock_guard lock(st->mu);
  ++st->senders;
}

/// Lets go of one sender; the last one wakes every waiting receiver, which then sees the channel closed.
template <typename State>
void drop_sender(std::shared_ptr<State>& st) {
  if (!st) return;
  {
    Wakeups wakeups;
    std::lock_guard lock(st->mu);
    if (--st->senders == 0) wake_all(st->waiters, wakeups);
  }
  st.reset();
}

/// Suspends the calling coroutine on `w`. `arm` runs once the coroutine has suspended: it links
/// the waiter into its sources or wakes it at once. Cancelling the task resumes it with an
/// operation_aborted exception, so the caller's guards (which unlink the nodes) run.
template <typename Arm>
auto suspend(Waiter& w, Arm arm) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void(boost::system::error_code)>(
      [&w, arm = std::move(arm)](auto handler) mutable {
        w.install(std::move(handler));
        arm();
      },
      boost::asio::deferred);
}

/// One suspension's waiter and its node in a source's wait list. Unless the wait ended in a normal
/// wake-up (marked with `woken()`; the waker has unlinked the node), `unlink` takes the node out
/// when the frame lets go of it: a cancelled wait unwinds while the node may still be linked.
template <typename Unlink>
class LinkedWait {
 public:
  explicit LinkedWait(Unlink unlink, int tag = 0, void* slot = nullptr)
      : node(waiter, tag, slot), unlink_(std::move(unlink)) {}
  ~LinkedWait() {
    if (!woken_) unlink_(node);
  }
  LinkedWait(const LinkedWait&) = delete;
  LinkedWait& operator=(const LinkedWait&) = delete;

  /// Marks the normal end of the wait: the node is no longer linked.
  void woken() { woken_ = true; }

  Waiter waiter;
  WaitNode node;

 private:
  Unlink unlink_;
  bool woken_ = false;
};

/// The unlink of a node from `list`, under the list's lock `mu`.
template <typename Mutex>
auto unlink_under(Mutex& mu, WaitList& list) {
  return [&mu, &list](WaitNode& node) {
    std::lock_guard lock(mu);
    unlink(list, node);
  };
}

/// Runs a callable when the scope ends, also while unwinding.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace detail
}  // namespace vornex::rt
