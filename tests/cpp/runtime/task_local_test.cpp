/*
 * Checks which coroutines see a task-local value: the awaited body of a scope, nested scopes,
 * timeouts, a nested block_on and tasks started with spawn_child do, while tasks started with
 * plain spawn do not. One TaskLocal serves all the tests, and get() gives null where no scope
 * applies. Helper coroutines await before reading, so the value must survive a suspension and a
 * possible change of thread.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "rt_test_util.h"
#include "runtime/task_set.h"

namespace vornex::rt {
namespace {

using namespace testing;

// No test leaves a value behind, since values are set only through scope and end with it.
TaskLocal<std::string> registry;

awaitable<int> count_thread_hops() {
  // Keeps awaiting until the task has resumed on another worker, checking the value each time.
  std::set<std::thread::id> threads{std::this_thread::get_id()};
  // Stops at the second distinct thread; the bound of 5000 turns ends the loop if the task never
  // moves, and the caller's check for at least 2 then fails.
  for (int i = 0; i < 5000 && threads.size() < 2; ++i) {
    co_await sleep_for(100us);
    EXPECT_NE(registry.get(), nullptr);
    // EXPECT_NE records a failure but carries on, so the pointer is tested again before it is
    // dereferenced.
    if (registry.get() != nullptr) {
      EXPECT_EQ(*registry.get(), "run-1");
    }
    threads.insert(std::this_thread::get_id());
  }
  co_return static_cast<int>(threads.size());
}

TEST(TaskLocal, FollowsTheTaskAcrossWorkerThreads) {
  Runtime runtime(small_runtime());
  auto threads = runtime.block_on([]() -> awaitable<int> {
    EXPECT_EQ(registry.get(), nullptr);
    // The call only creates the coroutine; its body starts when scope awaits it, and so already
    // sees the value.
    int threads = co_await registry.scope(std::string("run-1"), count_thread_hops());
    EXPECT_EQ(registry.get(), nullptr);  // absent again outside the scope
    co_return threads;
  }());
  EXPECT_GE(threads, 2);
  EXPECT_EQ(registry.get(), nullptr);  // and on a thread outside any task
}

TEST(TaskLocal, ScopesNestAndRestoreOnException) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    co_await registry.scope(std::string("outer"), []() -> awaitable<void> {
      EXPECT_EQ(*registry.get(), "outer");
      co_await registry.scope(std::string("inner"), []() -> awaitable<void> {
        EXPECT_EQ(*registry.get(), "inner");
        co_return;
      }());
      EXPECT_EQ(*registry.get(), "outer");
      bool threw = false;
      try {
        co_await registry.scope(std::string("failing"), []() -> awaitable<void> {
          // Awaiting first makes the exception leave a resumed coroutine, not one still in its
          // first run.
          co_await sleep_for(1ms);
          throw std::runtime_error("x");
        }());
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
      EXPECT_EQ(*registry.get(), "outer");
    }());
  }());
}

TEST(TaskLocal, SpawnedTasksDoNotInheritButBlockOnAndTimeoutsDo) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    co_await registry.scope(std::string("run-2"), []() -> awaitable<void> {
      // Returns whether a value is present; false shows that plain spawn starts without the
      // spawner's values.
      auto child = spawn([]() -> awaitable<bool> { co_return registry.get() != nullptr; }());
      EXPECT_EQ((co_await child.join()).value(), false);

      auto in_timeout = co_await timeout(1s, []() -> awaitable<std::string> {
        co_await sleep_for(1ms);
        // An empty string stands for no value, so a lost value fails the comparison instead of
        // dereferencing null.
        co_return registry.get() ? *registry.get() : "";
      }());
      EXPECT_EQ(in_timeout.value(), "run-2");

      // A synchronous call made from inside the task sees the task's values.
      auto seen = block_on([]() -> awaitable<std::string> { co_return registry.get() ? *registry.get() : ""; }());
      EXPECT_EQ(seen, "run-2");
    }());
  }());
}

awaitable<std::string> read_registry() {
  co_await sleep_for(1ms);  // resumed, possibly on another worker
  co_return registry.get() ? *registry.get() : "";
}

// Must be awaited inside a scope holding "run-3", as its checks expect that value in the spawner.
awaitable<void> spawn_children() {
  EXPECT_EQ((co_await spawn_child(read_registry()).join()).value(), "run-3");
  TaskSet<std::string> set;
  set.spawn_child(read_registry());
  set.spawn(read_registry());
  // The two tasks may finish in either order, so the results are compared as a multiset: "run-3"
  // from the child and "" from the plain spawn.
  std::multiset<std::string> seen;
  while (auto next = co_await set.join_next()) seen.insert(next->value());
  EXPECT_EQ(seen, (std::multiset<std::string>{"", "run-3"}));
  // A scope inside the child is the child's own: the spawner's value is untouched.
  auto own = spawn_child(registry.scope(std::string("child"), read_registry()));
  // The child inherits "run-3", but its own scope hides that while read_registry runs.
  EXPECT_EQ((co_await own.join()).value(), "child");
  EXPECT_EQ(*registry.get(), "run-3");
}

TEST(TaskLocal, ChildTasksStartWithTheSpawnersValuesAndKeepTheirOwnScopes) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    // Outside any scope a child has nothing either.
    EXPECT_EQ((co_await spawn_child(read_registry()).join()).value(), "");
    co_await registry.scope(std::string("run-3"), spawn_children());
  }());
}

}  // namespace
}  // namespace vornex::rt
