/*
 * Checks how a TaskSet ends its tasks: destroying the set cancels them, join_next yields outcomes
 * in order of completion until none is left, and abort_all still leaves an outcome to collect for
 * each task.
 */
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;

TEST(TaskSet, DestroyingTheSetCancelsASleepingTaskAndRunsItsGuards) {
  Runtime runtime(small_runtime());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto [started_tx, started_rx] = channel<int>();
  runtime.block_on([](auto ran, Sender<int> started, Receiver<int> started_rx) -> awaitable<void> {
    {
      TaskSet<void> set;
      set.spawn([](auto ran, Sender<int> started) -> awaitable<void> {
        Guard g{ran};
        started.send(1);
        co_await sleep_for(1h);
      }(ran, started));
      // Waits until the guard exists. A task cancelled before its first run would never create
      // one, and the flag would stay false.
      co_await started_rx.recv();
    }
    // Polled, so the test does not rely on the destructor having waited for the task to unwind.
    EXPECT_TRUE(co_await eventually([&] { return ran->load(); }));
  }(ran, std::move(started_tx), std::move(started_rx)));
  EXPECT_TRUE(ran->load());
}

TEST(TaskSet, YieldsTasksAsTheyFinishThenNothing) {
  Runtime runtime(small_runtime());
  VirtualTime vt;  // the sleeps end in deadline order however loaded the machine is
  auto order = runtime.block_on([]() -> awaitable<std::vector<int>> {
    TaskSet<int> set;
    // Spawned out of deadline order, so the result 10, 20, 30 cannot come from spawn order.
    for (int ms : {30, 10, 20}) {
      set.spawn([](int ms) -> awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(ms));
        co_return ms;
      }(ms));
    }
    EXPECT_EQ(set.size(), 3u);
    std::vector<int> order;
    while (auto r = co_await set.join_next()) order.push_back(r->value());
    EXPECT_TRUE(set.empty());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(TaskSet, AbortAllReportsCancelledOutcomes) {
  Runtime runtime(small_runtime());
  auto cancelled = runtime.block_on([]() -> awaitable<int> {
    TaskSet<void> set;
    for (int i = 0; i < 3; ++i) set.spawn(park_forever());
    set.spawn([]() -> awaitable<void> { co_return; }());
    // Lets the fourth task finish before the abort, so it reports success and only the three
    // parked ones count as cancelled.
    co_await sleep_for(2ms);
    set.abort_all();
    int cancelled = 0;
    while (auto r = co_await set.join_next()) cancelled += !r->has_value() && r->error().is_cancelled();
    co_return cancelled;
  }());
  EXPECT_EQ(cancelled, 3);
}

}  // namespace
}  // namespace vornex::rt
