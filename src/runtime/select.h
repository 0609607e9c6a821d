// Fixed-priority wait over several sources: the first ready source in argument order wins, every
// time. Only the winner's item is taken; the others keep theirs.
#pragma once

#include "runtime/channel.h"
#include "runtime/time.h"
#include "runtime/waiter.h"

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace vornex::rt {

/// Source: the next value of a channel receiver (nullopt inside once it is closed). A disabled
/// source is neither tested nor waited on.
template <typename T>
struct RecvSource {
  using value_type = std::optional<T>;
  using node_type = detail::WaitNode;
  Receiver<T>* rx;
  bool on;

  bool enabled() const { return on; }
  std::optional<value_type> try_take() { return Receiver<T>::take(rx->state()); }
  void arm(node_type& n) { Receiver<T>::arm(rx->state(), n); }
  void disarm(node_type& n) { Receiver<T>::disarm(rx->state(), n); }
};

template <typename T>
RecvSource<T> recv_from(Receiver<T>& rx, bool enabled = true) {
  return RecvSource<T>{&rx, enabled};
}

/// Source: ready once the runtime clock reaches the deadline; disabled without one.
struct DeadlineSource {
  using value_type = Elapsed;
  using node_type = detail::TimerEntry;
  std::optional<Instant> at;

  bool enabled() const { return at.has_value(); }
  std::optional<Elapsed> try_take() const {
    if (now() >= *at) return Elapsed{};
    return std::nullopt;
  }
  void arm(node_type& n) const {
    n.deadline = *at;
    detail::add_timer(n);
  }
  void disarm(node_type& n) const { detail::remove_timer(n); }
};

inline DeadlineSource deadline(std::optional<Instant> at) { return DeadlineSource{at}; }

/// Waits until one of `sources` is ready and takes its item. Sources are tested in argument
/// order on every call, so an earlier source always wins over a later one that is also ready.
/// The result's index tells which source gave the item.
template <typename... S>
awaitable<std::variant<typename S::value_type...>> select(S... sources) {
  using Out = std::variant<typename S::value_type...>;
  constexpr auto indices = std::index_sequence_for<S...>{};
  std::tuple<S...> src(std::move(sources)...);
  for (;;) {
    std::optional<Out> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(... || [&] {
        auto& s = std::get<I>(src);
        if (!s.enabled()) return false;
        auto item = s.try_take();
        if (!item) return false;
        out.emplace(std::in_place_index<I>, std::move(*item));
        return true;
      }());
    }(indices);
    if (out) co_return std::move(*out);

    detail::Waiter w;
    std::tuple<typename S::node_type...> nodes{typename S::node_type(w)...};
    detail::ScopeExit disarm([&] {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::get<I>(src).enabled() ? std::get<I>(src).disarm(std::get<I>(nodes)) : void()), ...);
      }(indices);
    });
    co_await detail::suspend(w, [&] {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::get<I>(src).enabled() ? std::get<I>(src).arm(std::get<I>(nodes)) : void()), ...);
      }(indices);
    });
  }
}

}  // namespace vornex::rt
