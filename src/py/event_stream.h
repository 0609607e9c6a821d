// The pull-based stream beneath the Python event streams: one broadcast receiver whose
// items come out in order, with the channel's lag reports dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/broadcast.h"
#include "runtime/mutex.h"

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

  /// Always (0, none).
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }

 private:
  rt::BroadcastReceiver<T> receiver_;
};

/// The adapter as the Python iterator and the tasks polling it share it: one poll at a time.
template <typename T>
class SharedEventStream {
 public:
  explicit SharedEventStream(rt::BroadcastReceiver<T> receiver)
      : stream_(std::make_shared<rt::Mutex<BroadcastEventStream<T>>>(std::move(receiver))) {}

  rt::awaitable<std::optional<T>> next() const {
    auto stream = stream_;
    auto guard = co_await stream->lock();
    co_return co_await guard->next();
  }

 private:
  std::shared_ptr<rt::Mutex<BroadcastEventStream<T>>> stream_;
};

}  // namespace vornex::py
