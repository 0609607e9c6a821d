// The blocking runtime: named threads, made once, and refused where waiting could stall the runtime.
#include <pthread.h>

#include "middleware/blocking.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

rt::awaitable<std::string> thread_name() {
  co_await rt::sleep_for(std::chrono::milliseconds(1));  // resume on a worker
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  co_return std::string(name);
}

TEST(BlockingRuntime, RunsOnNamedThreadsOfOneRuntime) {
  auto first = blocking_runtime();
  ASSERT_TRUE(first);
  EXPECT_EQ(run_blocking(thread_name()), "vornex-blocking");
  auto again = blocking_runtime();
  EXPECT_EQ(*again, *first);
}

TEST(BlockingRuntime, BlockingCallsFromManyThreadsShareIt) {
  auto model = ScriptedCompletionModel::create("m");
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = run_blocking(model->complete(ask("q")));
      if (r && *r) ok.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(BlockingRuntime, RefusedOnAThreadThatDrivesTasks) {
  auto outcome = rt::block_on([]() -> rt::awaitable<std::expected<std::string, std::string>> {
    co_return run_blocking(thread_name());  // on a worker of the shared runtime
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kBlockingInsideRuntime);
  auto nested = run_blocking([]() -> rt::awaitable<bool> {
    co_return !run_blocking(thread_name()).has_value();  // already inside a blocking call
  }());
  EXPECT_EQ(nested, true);
}

}  // namespace
}  // namespace vornex::middleware
