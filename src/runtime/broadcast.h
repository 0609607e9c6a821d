// Broadcast channel: every subscriber sees every value sent after it subscribed; a ring of
// `capacity` values per channel, so a subscriber that falls further behind is told how many it
// missed and continues with the oldest value still kept. Sending never waits.
#pragma once

#include "runtime/waiter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vornex::rt {

/// Why a broadcast receive gave no value.
struct RecvError {
  enum class Kind { Lagged, Closed };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged: how many values were overwritten unread
  bool lagged() const { return kind == Kind::Lagged; }
  bool closed() const { return kind == Kind::Closed; }
};

namespace detail {
template <typename T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::uint64_t pos = 0;
    std::size_t unread = 0;  // receivers that have yet to read it
  };
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  SpinLock mu;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position of the next value
  std::size_t tail_slot = 0;  // tail % ring.size(), kept so that a send divides nothing
  std::size_t senders = 1;
  std::atomic<std::size_t> receivers{0};  // changed under `mu`; read without it to skip sends nobody sees
  WaitList waiters;

  /// Marks the value at `pos` read by one receiver; the last reader releases it.
  void mark_read(std::uint64_t pos) {
    Slot& s = ring[pos % ring.size()];
    if (s.pos == pos && s.value && --s.unread == 0) s.value.reset();
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

/// Sending end; copies count as further senders. The channel closes when the last is dropped.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { detail::add_sender(st_); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  /// Sends to every current subscriber; returns how many will see it (0: the value is dropped).
  std::size_t send(T&& value) const {
    T held(std::move(value));
    // `held` comes back holding what its slot held, so the displaced value is destroyed after the lock.
    return push(std::span<T>(&held, 1));
  }
  /// Like the above with a copy of `value`, made only when someone will see it.
  std::size_t send(const T& value) const {
    if (!has_receivers()) return 0;
    return send(T(value));
  }

  /// Sends each of `values` in order, as one send each but under one taking of the lock; moves from them.
  std::size_t send_all(std::span<T> values) const {
    const std::size_t seen = push(values);
    for (T& v : values) T displaced(std::move(v));  // what the ring dropped goes now, outside the lock
    return seen;
  }

  /// A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

  /// Whether a value sent now would reach anyone, found without the lock. A receiver that subscribed before
  /// the call (as the caller can tell) always counts; one subscribing at the same moment may not.
  bool has_receivers() const { return st_->receivers.load(std::memory_order_relaxed) != 0; }

  /// Drops this sender now.
  void reset() { detail::drop_sender(st_); }

 private:
  // Stores `values` in the ring, swapping each with the value its slot held (or leaving it moved from), so that
  // the caller destroys what was overwritten once the lock is released.
  std::size_t push(std::span<T> values) const {
    if (!has_receivers()) return 0;
    std::unique_lock lock(st_->mu);
    auto& st = *st_;
    if (st.receivers == 0) return 0;
    for (T& v : values) {
      auto& slot = st.ring[st.tail_slot];
      if (slot.value) {
        using std::swap;
        swap(*slot.value, v);
      } else {
        slot.value.emplace(std::move(v));
      }
      slot.pos = st.tail++;
      slot.unread = st.receivers;
      if (++st.tail_slot == st.ring.size()) st.tail_slot = 0;
    }
    const std::size_t seen = st.receivers;
    if (st.waiters.empty()) return seen;
    detail::Wakeups wakeups;
    detail::wake_all(st.waiters, wakeups);
    lock.unlock();  // the woken resume once it is free
    return seen;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    next_ = o.next_;
    return *this;
  }
  ~BroadcastReceiver() { close(); }

  /// The next value; Lagged (once per gap) when values were overwritten before this receiver
  /// read them; Closed when every sender is gone and everything was read.
  awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      auto st = st_;
      detail::LinkedWait wait(detail::unlink_under(st->mu, st->waiters));
      co_await detail::suspend(wait.waiter, [&] {
        std::lock_guard lock(st->mu);
        if (st->tail != next_ || st->senders == 0) {
          wait.waiter.wake();
          return;
        }
        st->waiters.push_back(wait.node);
      });
      wait.woken();
    }
  }

  /// Like recv without waiting: nothing when no value is ready and the channel is open.
  std::optional<std::expected<T, RecvError>> try_recv() {
    std::lock_guard lock(st_->mu);
    auto& st = *st_;
    const std::uint64_t cap = st.ring.size();
    if (st.tail - next_ > cap) {
      const std::uint64_t missed = st.tail - cap - next_;
      next_ = st.tail - cap;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next_ == st.tail) {
      if (st.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
      return std::nullopt;
    }
    auto& slot = st.ring[next_ % cap];
    T value = *slot.value;
    st.mark_read(next_);
    ++next_;
    return std::expected<T, RecvError>(std::in_place, std::move(value));
  }

  /// Another receiver that starts with the values sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver(st_, st_->tail);
  }

 private:
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    // Values this receiver never read no longer wait for it.
    const std::uint64_t cap = st->ring.size();
    for (std::uint64_t p = std::max<std::uint64_t>(next_, st->tail > cap ? st->tail - cap : 0); p < st->tail; ++p)
      st->mark_read(p);
    --st->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_, st_->tail);
}

/// A new broadcast channel keeping at most `capacity` values (at least 1).
template <typename T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace vornex::rt
