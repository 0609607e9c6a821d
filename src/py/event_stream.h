// The pull-based stream beneath the Python event streams: one broadcast receiver whose
// items come out in order, with the channel's lag reports dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/broadcast.h"
#include "runtime/semaphore.h"

namespace vornex::py {

template <typename T>
class BroadcastEventStream {
 public:
  /// Takes over a receiver subscribed when the handler was created, so nothing published
  /// after that is lost however late the stream is read.
  explicit BroadcastEventStream(rt::BroadcastReceiver<T> receiver) : receiver_(std::move(receiver)) {}

  /// The next item, or none once every sender is gone and everything was read (and on
  /// every later call). Items overwritten before they were read are skipped silently.
  rt::awaitable<std::optional<T>> next() {
    for (;;) {
      std::expected<T, rt::RecvError> item = co_await receiver_.recv();
      if (item) co_return std::move(*item);
      if (item.error().closed()) co_return std::nullopt;
    }
  }

  /// Like next without waiting: the outer optional is empty when nothing is ready yet.
  std::optional<std::optional<T>> try_next() {
    for (;;) {
      std::optional<std::expected<T, rt::RecvError>> item = receiver_.try_recv();
      if (!item) return std::nullopt;
      if (*item) return std::optional<T>(std::move(**item));
      if (item->error().closed()) return std::optional<T>();
    }
  }

  /// Always (0, none).
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }

 private:
  rt::BroadcastReceiver<T> receiver_;
};

/// The adapter as the Python iterator and the tasks polling it share it: one poll at a time, in arrival order.
template <typename T>
class SharedEventStream {
 public:
  explicit SharedEventStream(rt::BroadcastReceiver<T> receiver) : state_(std::make_shared<State>(std::move(receiver))) {}

  rt::awaitable<std::optional<T>> next() const {
    auto state = state_;
    rt::Permit turn = co_await state->turn.acquire();
    co_return co_await state->stream.next();
  }

  /// The next item when one is ready now and no other poll is waiting or under way; the outer optional is
  /// empty when the caller has to wait with `next`.
  std::optional<std::optional<T>> try_next() const {
    std::optional<rt::Permit> turn = state_->turn.try_acquire();
    if (!turn) return std::nullopt;
    return state_->stream.try_next();
  }

 private:
  struct State {
    explicit State(rt::BroadcastReceiver<T> receiver) : stream(std::move(receiver)) {}
    rt::Semaphore turn{1};
    BroadcastEventStream<T> stream;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vornex::py
