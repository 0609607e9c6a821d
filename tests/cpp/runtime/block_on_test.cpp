/*
 * Checks that block_on drives a coroutine to its end and hands its result or exception to the
 * calling thread, whichever kind of thread that is. Each test builds its own small runtime and
 * enters it from outside through the member block_on. Code already running on a worker or a
 * blocking-pool thread uses the free block_on, which has to find the runtime by itself.
 */
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vornex::rt {
namespace {

using namespace testing;

TEST(BlockOn, RunsAnOperationForAPlainThread) {
  Runtime runtime(small_runtime());
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> {
    co_await sleep_for(1ms);
    co_return 41 + 1;
  }()),
            42);
}

TEST(BlockOn, RethrowsTheOperationsException) {
  Runtime runtime(small_runtime());
  EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("bad");
  }()),
               std::runtime_error);
  // The runtime stays usable.
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 1; }()), 1);
}

TEST(BlockOn, OnTheOnlyWorkerHandsItsWorkAwayInsteadOfDeadlocking) {
  Runtime runtime(small_runtime(1));
  auto value = runtime.block_on([]() -> awaitable<int> {
    // The inner task needs a worker while this, the only one, blocks.
    auto inner = spawn([]() -> awaitable<int> {
      co_await sleep_for(1ms);
      co_return 7;
    }());
    auto queued = spawn([]() -> awaitable<int> { co_return 1; }());
    // This call holds the one worker until inner ends, yet inner needs a worker to resume after
    // its sleep, so another thread must take over the queued work. The results add up to 7 + 1 =
    // 8.
    int v = block_on([](Task<int> inner) -> awaitable<int> { co_return (co_await inner.join()).value(); }(inner));
    co_return v + (co_await queued.join()).value();
  }());
  EXPECT_EQ(value, 8);
  // The extra thread retired again: the runtime still answers.
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 2; }()), 2);
}

TEST(BlockOn, FromABlockingPoolThreadUsesItsRuntime) {
  Runtime runtime(small_runtime());
  auto outcome = runtime.block_on([](Runtime* expected) -> awaitable<std::expected<bool, JoinError>> {
    co_return co_await spawn_blocking([expected] {
      return block_on([]() -> awaitable<Runtime*> {
               // The sleep comes first so that current() is read after the coroutine has been
               // suspended and resumed.
               co_await sleep_for(1ms);
               co_return Runtime::current();
             }()) == expected;
    }).join();
  }(&runtime));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
}

TEST(BlockOn, OnlyWorkersCountAsWorkerThreads) {
  Runtime runtime(small_runtime(1));
  EXPECT_FALSE(on_worker_thread());
  auto seen = runtime.block_on([]() -> awaitable<std::pair<bool, bool>> {
    bool in_task = (co_await spawn([]() -> awaitable<bool> { co_return on_worker_thread(); }()).join()).value();
    // A pool thread belongs to the runtime as well, but must not be taken for a worker.
    bool in_pool = (co_await spawn_blocking([] { return on_worker_thread(); }).join()).value();
    co_return std::pair{in_task, in_pool};
  }());
  EXPECT_TRUE(seen.first);
  EXPECT_FALSE(seen.second);
}

TEST(BlockOn, ManyCallersAtOnce) {
  Runtime runtime(small_runtime(2));
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Eight threads share two workers and each adds its index 50 times, so a lost or repeated
      // result moves the total away from 50 * 28 = 1400.
      for (int j = 0; j < 50; ++j) sum += runtime.block_on([](int i) -> awaitable<int> { co_return i; }(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 50 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

}  // namespace
}  // namespace vornex::rt
