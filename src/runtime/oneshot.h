// One-shot channel: one value from one sender to one receiver.
#pragma once

#include "runtime/waiter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornex::rt {

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotSender() { close(); }

  /// Delivers `value`; false (dropping it) when the receiver is gone. Uses up the sender.
  bool send(T value) {
    auto st = std::move(st_);
    detail::Wakeups wakeups;
    std::lock_guard lock(st->mu);
    st->sender_done = true;
    if (!st->receiver_alive) {
      detail::wake_all(st->waiters, wakeups);
      return false;
    }
    st->value.emplace(std::move(value));
    detail::wake_all(st->waiters, wakeups);
    return true;
  }

  /// True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    detail::Wakeups wakeups;
    std::lock_guard lock(st->mu);
    st->sender_done = true;
    detail::wake_all(st->waiters, wakeups);
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotReceiver() { close(); }

  /// The value, or nullopt when the sender was dropped without sending. Cancelling the wait
  /// keeps the value for a later call.
  awaitable<std::optional<T>> recv() {
    auto st = st_;
    detail::LinkedWait wait(detail::unlink_under(st->mu, st->waiters));
    co_await detail::suspend(wait.waiter, [&] {
      std::lock_guard lock(st->mu);
      if (st->sender_done) {
        wait.waiter.wake();
        return;
      }
      st->waiters.push_back(wait.node);
    });
    wait.woken();
    std::lock_guard lock(st->mu);
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    co_return out;
  }

  /// The value when it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mu);
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }

 private:
  void close() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

/// A new one-shot channel.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace vornex::rt
