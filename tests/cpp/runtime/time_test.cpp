/*
 * Checks that sleeps and time-outs keep their deadlines, on a virtual clock and on the real one.
 * While a VirtualTime lives, now() and the timers follow its clock, so long waits can be compared
 * exactly; tests without one check outcomes and lower bounds. With the default form block_on gets
 * through long sleeps unaided, whereas one built with false is moved by calls to advance. Where a
 * test uses both, the VirtualTime is declared before the Runtime and so is destroyed after it.
 */
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;

awaitable<Duration> back_off() {
  // The retry layer's pauses: 1 + 2 + 4 + 8 + 15 seconds.
  const Instant start = now();
  for (int s : {1, 2, 4, 8, 15}) co_await sleep_for(std::chrono::seconds(s));
  co_return now() - start;
}

TEST(VirtualTime, ThirtySecondBackOffTakesNoRealTime) {
  VirtualTime vt;
  Runtime runtime(small_runtime());
  const auto real_start = std::chrono::steady_clock::now();
  const Duration waited = runtime.block_on(back_off());
  const auto real = std::chrono::steady_clock::now() - real_start;
  EXPECT_EQ(waited, std::chrono::seconds(30));
  EXPECT_LT(real, std::chrono::milliseconds(500));
}

TEST(VirtualTime, TimersFireInDeadlineOrderAtTheirExactTime) {
  VirtualTime vt;
  Runtime runtime(small_runtime());
  std::mutex mu;
  std::vector<std::pair<int, Duration>> fired;
  const Instant start = now();
  runtime.block_on([](std::mutex& mu, auto& fired, Instant start) -> awaitable<void> {
    TaskSet<void> set;
    for (int s : {50, 10, 30, 20, 40}) {
      // State is passed as parameters, which the coroutine frame keeps, because the lambda object
      // is a temporary that is gone once the spawn statement ends; captures would dangle when the
      // sleep resumes.
      set.spawn([](int s, std::mutex& mu, auto& fired, Instant start) -> awaitable<void> {
        co_await sleep_for(std::chrono::seconds(s));
        std::lock_guard lock(mu);
        fired.emplace_back(s, now() - start);
      }(s, mu, fired, start));
    }
    while (co_await set.join_next()) {
    }
  }(mu, fired, start));
  ASSERT_EQ(fired.size(), 5u);
  for (std::size_t i = 0; i < fired.size(); ++i) {
    EXPECT_EQ(fired[i].first, static_cast<int>(10 * (i + 1)));
    EXPECT_EQ(fired[i].second, std::chrono::seconds(fired[i].first));
  }
}

TEST(VirtualTime, TimeoutElapsesAtItsDeadline) {
  VirtualTime vt;
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>();
    const Instant start = now();
    auto r = co_await timeout(5s, rx.recv());
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(now() - start, std::chrono::seconds(5));
    // The receive that timed out must not swallow this message: the second recv on the same rx has
    // to get the 1.
    tx.send(1);
    auto ok = co_await timeout(5s, rx.recv());
    EXPECT_TRUE(ok.has_value() && *ok == 1);
  }());
}

TEST(VirtualTime, ManualAdvanceFiresOnlyWhatFallsDue) {
  VirtualTime vt(false);
  Runtime runtime(small_runtime());
  auto sleeper = runtime.spawn(sleep_for(10s));
  // A zero sleep lets the spawned sleeper start and set its deadline at 10 s. If it started only
  // after the 9 s advance, its deadline would be 19 s and the join below would keep waiting.
  runtime.block_on(sleep_for(0ms));
  vt.advance(9s);
  runtime.block_on(sleep_for(0ms));
  EXPECT_FALSE(sleeper.is_finished());
  vt.advance(1s);
  EXPECT_TRUE(runtime.block_on(sleeper.join()).has_value());
}

TEST(Time, ClockNeverRunsBackwardsAfterVirtualTime) {
  Instant inside;
  {
    VirtualTime vt(false);
    vt.advance(std::chrono::hours(1));
    inside = now();
  }
  // An Instant taken inside, an hour ahead on the virtual clock, must not lie in the future once
  // that clock is gone.
  EXPECT_GE(now(), inside);
}

TEST(Time, TimeoutReturnsTheValueAndCancelsASlowBody) {
  Runtime runtime(small_runtime());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  runtime.block_on([](auto ran) -> awaitable<void> {
    auto fast = co_await timeout(1s, []() -> awaitable<int> { co_return 3; }());
    EXPECT_EQ(fast.value(), 3);
    auto slow = co_await timeout(2ms, [](auto ran) -> awaitable<void> {
      Guard g{ran};
      co_await sleep_for(1h);
    }(ran));
    EXPECT_FALSE(slow.has_value());
    EXPECT_TRUE(ran->load());  // the body has unwound before timeout returned
    auto zero = co_await timeout(0ms, []() -> awaitable<int> { co_return 4; }());
    EXPECT_EQ(zero.value(), 4);  // a body done on its first run beats a zero time-out
  }(ran));
}

TEST(Time, SleepWaitsAtLeastItsDuration) {
  Runtime runtime(small_runtime());
  const Instant start = now();
  runtime.block_on(sleep_for(20ms));
  EXPECT_GE(now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace vornex::rt
