// Time: the runtime clock (real, or virtual in tests), sleeps and time-outs.
#pragma once

#include "runtime/waiter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace vornex::rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

/// A time-out's deadline passed before the operation finished.
struct Elapsed {
  std::string_view message() const { return "deadline has elapsed"; }
  friend bool operator==(Elapsed, Elapsed) = default;
};

/// Current time of the runtime clock: monotonic; virtual while a VirtualTime is installed.
Instant now();

/// `now() + d`, saturating instead of overflowing.
Instant deadline_after(Duration d);

/// Suspends the task until the runtime clock reaches `deadline`.
awaitable<void> sleep_until(Instant deadline);

/// Suspends the task for `d` on the runtime clock.
awaitable<void> sleep_for(Duration d);

/// Virtual time for tests. While one is installed, the runtime clock stands still except that,
/// when no task is runnable and no blocking job runs, it jumps to the earliest pending timer and
/// fires it: back-offs and time-outs then take no real time and fire in deadline order. Install
/// it before starting the tasks it should govern. Work that waits on real input or output
/// (sockets, other processes) does not count as runnable, so time may jump while it waits.
class VirtualTime {
 public:
  /// With `auto_advance` false the clock moves only through `advance`.
  explicit VirtualTime(bool auto_advance = true);
  /// Back to real time; the clock never runs backwards.
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  /// Moves the clock forward by `d`, firing every timer that falls due on the way.
  void advance(Duration d);
};

namespace detail {

/// A pending timer: lives in the sleeping coroutine's frame.
struct TimerEntry : boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>> {
  explicit TimerEntry(Waiter& w, Instant d = {}) : waiter(&w), deadline(d) {}
  Waiter* waiter;
  Instant deadline;
  std::uint64_t seq = 0;  // equal deadlines fire in arrival order
  friend bool operator<(const TimerEntry& a, const TimerEntry& b) {
    return std::tie(a.deadline, a.seq) < std::tie(b.deadline, b.seq);
  }
};

/// Registers `entry`; its waiter is woken when the clock reaches the deadline (at once if past).
void add_timer(TimerEntry& entry);
void remove_timer(TimerEntry& entry);

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
awaitable<void> store_into(awaitable<T> body, std::optional<Stored<T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out->emplace();
  } else {
    out->emplace(co_await std::move(body));
  }
}

}  // namespace detail

/// Runs `body` until `deadline`. When the deadline passes first, `body` is cancelled (its guards
/// run before this returns) and the result is Elapsed; a body that finished in the same moment
/// keeps its value. Task-local values stay visible to `body`.
template <typename T>
awaitable<std::expected<T, Elapsed>> timeout_at(Instant deadline, awaitable<T> body) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  std::optional<detail::Stored<T>> out;
  auto [order, body_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::store_into<T>(std::move(body), &out), asio::deferred),
          asio::co_spawn(ex, sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  // A body that produced its value keeps it, even when the deadline passed in the same moment
  // (its value could not be given back to wherever it came from).
  if (out.has_value()) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Elapsed>();
    } else {
      co_return std::expected<T, Elapsed>(std::in_place, std::move(*out));
    }
  }
  if (order[0] == 0 && body_error) std::rethrow_exception(body_error);
  if (timer_error) std::rethrow_exception(timer_error);  // the task itself is being cancelled
  co_return std::unexpected(Elapsed{});
}

/// Runs `body` for at most `d` (see timeout_at).
template <typename T>
awaitable<std::expected<T, Elapsed>> timeout(Duration d, awaitable<T> body) {
  return timeout_at(deadline_after(d), std::move(body));
}

}  // namespace vornex::rt
