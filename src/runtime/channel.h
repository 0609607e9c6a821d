// Unbounded multi-producer, single-consumer channel: sending never waits.
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornex::rt {

namespace detail {

/// What a channel's doorbell needs of it, whatever its item type.
struct ChannelCore {
  /// Tags the node of a receiver that a ring wakes (in `recv_or_ring`).
  static constexpr int kWakeOnRing = 1;

  SpinLock mu;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool rung = false;  // a ring the receiver has not seen yet
  WaitList waiters;   // the receiver, in recv, recv_or_ring or a select

  /// Sets `rung` and wakes the receiver if it waits in `recv_or_ring`.
  void ring() {
    Wakeups wakeups;
    std::lock_guard lock(mu);
    if (!receiver_alive) return;
    rung = true;
    for (WaitNode& n : waiters) {
      if (n.tag != kWakeOnRing) continue;
      detail::unlink(waiters, n);
      wakeups.add(*n.waiter);
      return;
    }
  }
};

}  // namespace detail

/// Wakes a channel's receiver without a value: its `recv_or_ring` returns with nothing. A ring made
/// while the receiver is not waiting there is kept for its next call (any number of rings count as
/// one). A doorbell does not keep the channel open.
class Doorbell {
 public:
  Doorbell() = default;
  explicit Doorbell(std::shared_ptr<detail::ChannelCore> st) : st_(std::move(st)) {}

  /// Rings; does nothing once the receiver is gone (or on an empty doorbell).
  void ring() const {
    if (st_) st_->ring();
  }

 private:
  std::shared_ptr<detail::ChannelCore> st_;
};

namespace detail {

template <typename T>
struct ChannelState : ChannelCore {
  std::deque<T> queue;
  Doorbell after_send;  // rung after every value sent

  /// Wakes the receiver with a value, or queues it. Holds `mu`.
  void deliver(T&& value, Wakeups& wakeups) {
    while (!waiters.empty()) {
      WaitNode& n = waiters.front();
      waiters.pop_front();
      if (n.slot != nullptr) {
        // Hand the value straight to a receiver blocked in recv.
        auto* slot = static_cast<std::optional<T>*>(n.slot);
        slot->emplace(std::move(value));
        if (wakeups.add(*n.waiter)) return;
        value = std::move(**slot);  // that receive was cancelled: keep the value queued
        slot->reset();
      } else {
        wakeups.add(*n.waiter);
      }
    }
    queue.push_back(std::move(value));
  }
};

}  // namespace detail

/// Sending end; copies count as further senders. The channel closes when the last is dropped.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) { detail::add_sender(st_); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Queues `value` without waiting; false (dropping the value) when the receiver is gone.
  bool send(T value) const {
    {
      detail::Wakeups wakeups;
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->deliver(std::move(value), wakeups);
    }
    st_->after_send.ring();  // once the value is there to be found
    return true;
  }

  /// True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

  /// Drops this sender now.
  void reset() { detail::drop_sender(st_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

/// Receiving end (one per channel).
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Receiver() { close(); }

  /// The next value in sending order; nullopt once every sender is gone and the queue is empty.
  /// Cancelling the wait loses no value.
  awaitable<std::optional<T>> recv() { return receive(false); }

  /// Like `recv`, but also returns nullopt, at once or while waiting, when the channel's doorbell has
  /// rung since the last call that reported a ring; queued values go first. For a receiver that is
  /// woken on this channel about other sources too: after a nullopt it looks at them (and at
  /// `is_closed`, since a closed channel gives nullopt every time). Cancelling the wait loses no
  /// value and no ring.
  awaitable<std::optional<T>> recv_or_ring() { return receive(true); }

  /// The doorbell of this channel (see `Doorbell`).
  Doorbell doorbell() const { return Doorbell(st_); }

  /// A queued value, if any, without waiting. nullopt also when closed; see `is_closed`.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    return v;
  }

  /// True when every sender is gone and nothing is queued.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->senders == 0 && st_->queue.empty();
  }

  // Source interface for select: ready when a value is queued or the channel is closed.
  /// A queued value, nullopt-inside when closed (or, with `report_ring`, when the doorbell rang since
  /// the last report), nothing when neither.
  static std::optional<std::optional<T>> take(detail::ChannelState<T>& st, bool report_ring = false) {
    std::lock_guard lock(st.mu);
    if (!st.queue.empty()) {
      std::optional<T> v(std::move(st.queue.front()));
      st.queue.pop_front();
      return v;
    }
    if (report_ring && st.rung) {
      st.rung = false;
      return std::optional<T>();
    }
    if (st.senders == 0) return std::optional<T>();
    return std::nullopt;
  }
  static void arm(detail::ChannelState<T>& st, detail::WaitNode& node) {
    std::lock_guard lock(st.mu);
    const bool ring_wakes = node.tag == detail::ChannelCore::kWakeOnRing && st.rung;
    if (!st.queue.empty() || st.senders == 0 || ring_wakes) {
      node.waiter->wake();
      return;
    }
    st.waiters.push_back(node);
  }
  static void disarm(detail::ChannelState<T>& st, detail::WaitNode& node) {
    std::lock_guard lock(st.mu);
    detail::unlink(st.waiters, node);
  }
  detail::ChannelState<T>& state() { return *st_; }

 private:
  awaitable<std::optional<T>> receive(bool ring_ends_wait) {
    auto st = st_;
    for (;;) {
      if (auto taken = take(*st, ring_ends_wait)) co_return std::move(*taken);
      std::optional<T> slot;
      detail::LinkedWait wait(detail::unlink_under(st->mu, st->waiters),
                              ring_ends_wait ? detail::ChannelCore::kWakeOnRing : 0, &slot);
      co_await detail::suspend(wait.waiter, [&] { arm(*st, wait.node); });
      wait.woken();
      if (slot) co_return std::move(slot);
      // Rung or closed: the next look reports it.
    }
  }

  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

/// A new unbounded channel. Every value sent on it rings `after_send` (when given) once it is
/// queued: a receiver waiting on another channel in `recv_or_ring` learns of it that way.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(Doorbell after_send = {}) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->after_send = std::move(after_send);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vornex::rt
