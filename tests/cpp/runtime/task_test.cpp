#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <optional>
#include <vector>

#include <stdexcept>
#include <string>
#include <thread>

namespace vornex::rt {
namespace {

using namespace testing;

awaitable<int> add_later(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

TEST(Task, JoinGivesTheValue) {
  Runtime runtime(small_runtime());
  auto outcome = runtime.block_on([]() -> awaitable<std::expected<int, JoinError>> {
    auto task = spawn(add_later(2, 3));
    co_return co_await task.join();
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 5);
}

TEST(Task, ExceptionBecomesPanic) {
  Runtime runtime(small_runtime());
  auto outcome = runtime.block_on([]() -> awaitable<std::expected<void, JoinError>> {
    auto task = spawn([]() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }());
    co_return co_await task.join();
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_panic());
  EXPECT_EQ(outcome.error().message(), "task panicked: boom");
}

TEST(Task, AbortUnwindsAtTheWaitAndRunsGuards) {
  Runtime runtime(small_runtime());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto outcome = runtime.block_on([](auto ran) -> awaitable<std::expected<void, JoinError>> {
    auto task = spawn([](auto ran) -> awaitable<void> {
      Guard g{ran};
      co_await sleep_for(1h);
    }(ran));
    co_await sleep_for(5ms);
    task.abort();
    co_return co_await task.join();
  }(ran));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(outcome.error().message(), "task was cancelled");
  EXPECT_TRUE(ran->load());
}

TEST(Task, AbortBeforeTheFirstRunCancels) {
  Runtime runtime(small_runtime(1));
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto outcome = runtime.block_on([](auto started) -> awaitable<std::expected<void, JoinError>> {
    // This task holds the only worker until it awaits, so the new task cannot start first.
    auto task = spawn([](auto started) -> awaitable<void> {
      started->store(true);
      co_return;
    }(started));
    task.abort();
    co_return co_await task.join();
  }(started));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_FALSE(started->load());
}

const TaskLocal<int> lazy_local;

TEST(Task, LazyTaskMakesItsBodyOnTheWorkerThatRunsIt) {
  Runtime runtime(small_runtime());
  // Spawned from outside the runtime: its body must not be made by this thread.
  std::atomic<std::thread::id> maker{};
  auto task = runtime.spawn_lazy(
      [&maker] {
        maker = std::this_thread::get_id();
        return []() -> awaitable<int> {
          const int* v = lazy_local.get();
          co_await sleep_for(1ms);
          co_return v != nullptr ? *v : -1;
        }();
      },
      lazy_local.bind(42));
  auto outcome = runtime.block_on(task.join());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 42);  // the locals are set before the body runs
  EXPECT_NE(maker.load(), std::this_thread::get_id());
  EXPECT_NE(maker.load(), std::thread::id{});
}

TEST(Task, LazyTaskAbortedBeforeItsBodyExistsReportsCancelled) {
  // The only worker is busy with the spawner, so the abort comes before the first run: the body is
  // never made and the joiner still gets an outcome.
  Runtime runtime(small_runtime(1));
  auto made = std::make_shared<std::atomic<bool>>(false);
  auto outcome = runtime.block_on([](auto made) -> awaitable<std::expected<void, JoinError>> {
    auto task = current_runtime().spawn_lazy(
        [made] {
          made->store(true);
          return []() -> awaitable<void> { co_return; }();
        },
        nullptr);
    task.abort();
    co_return co_await task.join();
  }(made));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_FALSE(made->load());
}

// A task spawned to run next on its spawner's worker must not wait for that worker when the spawner
// blocks instead of ending its piece, and a second such spawn must not strand the first.
TEST(Task, TaskToRunNextIsNotStrandedBehindItsSpawner) {
  Runtime runtime(small_runtime(2));
  auto seen = runtime.block_on([]() -> awaitable<int> {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto next = [ran] {
      return [](auto ran) -> awaitable<void> {
        ran->fetch_add(1);
        co_return;
      }(ran);
    };
    auto first = current_runtime().spawn_lazy(next, nullptr, true);
    auto second = current_runtime().spawn_lazy(next, nullptr, true);  // sends the first to the queue
    // This piece now blocks in place: both tasks must run elsewhere while it waits.
    const bool both = block_on(eventually([ran] { return ran->load() == 2; }));
    co_return both ? ran->load() : -1;
  }());
  EXPECT_EQ(seen, 2);
}

// On one worker the order in which tasks run shows where a woken task went: a task woken under RunWokenHere runs
// as soon as its waker's piece ends, before a task already waiting in the shared queue.
TEST(Task, TaskWokenUnderRunWokenHereRunsBeforeQueuedTasks) {
  for (const bool here : {false, true}) {
    Runtime runtime(small_runtime(1));
    auto order = runtime.block_on([](bool here) -> awaitable<std::string> {
      auto seen = std::make_shared<std::string>();
      auto [tx, rx] = channel<char>();
      auto woken = spawn([](Receiver<char> rx, std::shared_ptr<std::string> seen) -> awaitable<void> {
        if (auto c = co_await rx.recv()) seen->push_back(*c);
      }(std::move(rx), seen));
      co_await sleep_for(1ms);  // the only worker runs the receiver up to its wait meanwhile
      auto queued = spawn([](std::shared_ptr<std::string> seen) -> awaitable<void> {
        seen->push_back('q');
        co_return;
      }(seen));
      {
        std::optional<RunWokenHere> scope;
        if (here) scope.emplace();
        tx.send('w');
      }
      (void)co_await woken.join();
      (void)co_await queued.join();
      co_return *seen;
    }(here));
    EXPECT_EQ(order, here ? "wq" : "qw");
  }
}

// An io_context handler on a worker that wakes a task under RunWokenHere hands it to its own
// worker: the task whose socket became ready goes on where the readiness was seen.
TEST(Task, TaskWokenUnderRunWokenHereFromAnIoHandlerRunsOnThatWorker) {
  Runtime runtime(small_runtime(4));
  // Virtual time moves only while no task has a piece queued or running. The wake-up must find the
  // task parked in its wait: one that has not got there yet, or whose piece is still ending on its
  // worker, goes on wherever that piece runs.
  VirtualTime vt;
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = oneshot<std::thread::id>();
    auto woken = runtime.spawn([](OneshotReceiver<std::thread::id> rx) -> awaitable<bool> {
      auto waker = co_await rx.recv();
      co_return waker&&* waker == std::this_thread::get_id();
    }(std::move(rx)));
    runtime.block_on(sleep_for(1ms));  // ends once the task is parked
    boost::asio::post(runtime.io_context(),
                      [tx = std::make_shared<OneshotSender<std::thread::id>>(std::move(tx))] {
                        RunWokenHere here;
                        tx->send(std::this_thread::get_id());
                      });
    auto same = runtime.block_on(woken.join());
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same) << "round " << round;
  }
}

// Two tasks that keep waking each other under RunWokenHere on one worker must still let a queued task run.
TEST(Task, TasksWakingEachOtherOnOneWorkerDoNotStarveTheQueue) {
  Runtime runtime(small_runtime(1));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto player = [](Receiver<int> rx, Sender<int> tx, std::shared_ptr<std::atomic<bool>> stop) -> awaitable<void> {
    while (auto v = co_await rx.recv()) {
      if (stop->load()) co_return;
      RunWokenHere here;
      tx.send(*v + 1);
    }
  };
  auto [to_a, a_rx] = channel<int>();
  auto [to_b, b_rx] = channel<int>();
  to_a.send(0);
  auto a = runtime.spawn(player(std::move(a_rx), to_b, stop));
  auto b = runtime.spawn(player(std::move(b_rx), to_a, stop));
  auto queued = runtime.spawn([](std::shared_ptr<std::atomic<bool>> stop) -> awaitable<void> {
    stop->store(true);
    co_return;
  }(stop));
  to_a.reset();
  to_b.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!stop->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  const bool ran = stop->load();
  stop->store(true);  // ends the pair either way, so that the runtime can shut down
  EXPECT_TRUE(ran) << "the queued task never ran";
  runtime.block_on(a.join());
  runtime.block_on(b.join());
}

// A thread lent to the runtime runs the chain its send starts: the woken task, and the task that
// one spawns to run next, both on the lent thread and before `run` returns. A task woken without
// the hint goes to a worker.
TEST(Task, LentThreadRunsTheChainItsSendStarts) {
  Runtime runtime(small_runtime(1));
  VirtualTime vt;
  for (const bool hinted : {true, false}) {
    auto [tx, rx] = oneshot<int>();
    auto threads = std::make_shared<std::vector<std::thread::id>>();
    auto woken =
        runtime.spawn([](OneshotReceiver<int> rx,
                         std::shared_ptr<std::vector<std::thread::id>> threads) -> awaitable<void> {
          (void)co_await rx.recv();
          threads->push_back(std::this_thread::get_id());
          auto next = current_runtime().spawn_lazy(
              [threads] {
                return
                    [](std::shared_ptr<std::vector<std::thread::id>> threads) -> awaitable<void> {
                      threads->push_back(std::this_thread::get_id());
                      co_return;
                    }(threads);
              },
              nullptr, true);
          co_await next.join();
        }(std::move(rx), threads));
    runtime.block_on(sleep_for(1ms));  // ends once the task waits
    {
      LendThread lent(runtime);
      EXPECT_TRUE(on_lent_thread());
      {
        std::optional<RunWokenHere> here;
        if (hinted) here.emplace();
        tx.send(1);
      }
      lent.run(16);
      if (hinted) {
        // Both ran here; the first is left waiting for the second's end, which woke it without the
        // hint.
        ASSERT_EQ(threads->size(), 2u);
        EXPECT_EQ((*threads)[0], std::this_thread::get_id());
        EXPECT_EQ((*threads)[1], std::this_thread::get_id());
      }
    }
    EXPECT_FALSE(on_lent_thread());
    runtime.block_on(woken.join());
    ASSERT_EQ(threads->size(), 2u);
    if (!hinted) EXPECT_NE((*threads)[0], std::this_thread::get_id());
  }
}

// What a lent thread has not run (past `run`'s bound, at the end of the scope, or when it blocks)
// goes to the workers: nothing waits for a thread that stopped running tasks.
TEST(Task, TasksLeftOnALentThreadGoToTheWorkers) {
  Runtime runtime(small_runtime(2));
  auto spawn_here = [&runtime](std::shared_ptr<std::atomic<int>> count) {
    return runtime.spawn_lazy(
        [count] {
          return [](std::shared_ptr<std::atomic<int>> count) -> awaitable<void> {
            count->fetch_add(1);
            co_return;
          }(count);
        },
        nullptr, true);
  };
  {  // past the bound
    auto count = std::make_shared<std::atomic<int>>(0);
    LendThread lent(runtime);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn_here(count));
    lent.run(1);
    EXPECT_GE(count->load(), 1);
    for (auto& t : tasks) EXPECT_TRUE(runtime.block_on(t.join()).has_value());
    EXPECT_EQ(count->load(), 3);
  }
  {  // never run: the scope's end hands them on
    auto count = std::make_shared<std::atomic<int>>(0);
    std::vector<Task<void>> tasks;
    {
      LendThread lent(runtime);
      for (int i = 0; i < 3; ++i) tasks.push_back(spawn_here(count));
    }
    for (auto& t : tasks) EXPECT_TRUE(runtime.block_on(t.join()).has_value());
    EXPECT_EQ(count->load(), 3);
  }
  {  // blocking on one of them inside the scope
    auto count = std::make_shared<std::atomic<int>>(0);
    LendThread lent(runtime);
    auto task = spawn_here(count);
    EXPECT_TRUE(runtime.block_on(task.join()).has_value());
    EXPECT_EQ(count->load(), 1);
    EXPECT_TRUE(on_lent_thread());  // lent again after the block
  }
}

// A runtime's own threads are never lent.
TEST(Task, WorkersAreNotLent) {
  Runtime runtime(small_runtime(1));
  const bool lent = runtime.block_on([](Runtime& rt) -> awaitable<bool> {
    LendThread scope(rt);
    co_return on_lent_thread();
  }(runtime));
  EXPECT_FALSE(lent);
}

TEST(Task, AbortedTaskReleasesItsPermit) {
  Runtime runtime(small_runtime());
  Semaphore sem(1);
  auto got = runtime.block_on([](Semaphore& sem) -> awaitable<bool> {
    auto holder = spawn([](Semaphore& sem) -> awaitable<void> {
      Permit p = co_await sem.acquire();
      co_await park_forever();
    }(sem));
    EXPECT_TRUE(co_await eventually([&] { return sem.available() == 0; }));
    auto waiter = spawn([](Semaphore& sem) -> awaitable<void> { Permit p = co_await sem.acquire(); }(sem));
    EXPECT_TRUE(co_await eventually([&] { return sem.waiting() == 1; }));
    holder.abort();
    auto r = co_await timeout(5s, waiter.join());
    co_return r.has_value() && r->has_value();
  }(sem));
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Task, DroppedHandleDetachesTheTask) {
  Runtime runtime(small_runtime());
  auto [tx, rx] = oneshot<int>();
  runtime.spawn([](OneshotSender<int> tx) -> awaitable<void> {
    co_await sleep_for(5ms);
    tx.send(7);
  }(std::move(tx)));
  auto v = runtime.block_on([](OneshotReceiver<int> rx) -> awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  EXPECT_EQ(v, 7);
}

TEST(Task, PiecesOfOneTaskNeverOverlap) {
  // Many concurrent abort requests race the task's own resumptions; the serial executor must
  // keep them apart (ThreadSanitizer checks the plain counter).
  Runtime runtime(small_runtime());
  for (int round = 0; round < 50; ++round) {
    int plain = 0;
    std::atomic<bool> started{false};
    auto task = runtime.spawn([](int& plain, std::atomic<bool>& started) -> awaitable<void> {
      started.store(true);
      for (;;) {
        ++plain;
        co_await sleep_for(0ms);
      }
    }(plain, started));
    while (!started.load()) std::this_thread::yield();
    std::thread a([&] { task.abort(); });
    std::thread b([&] { task.abort_handle().abort(); });
    a.join();
    b.join();
    auto outcome = runtime.block_on(task.join());
    EXPECT_FALSE(outcome.has_value());
    EXPECT_GT(plain, 0);
  }
}

TEST(Task, PiecesOfAnySizeRunInOrderAndAreReleased) {
  // A task keeps small pieces inline and larger ones on the heap, both while it runs (queued
  // behind the running piece) and while it is idle (the piece that queues the task).
  Runtime runtime(small_runtime());
  auto token = std::make_shared<int>(0);
  std::vector<int> order;  // touched only by the task's own pieces until `done`
  std::optional<TaskExecutor> ex;
  std::atomic<bool> parked{false};
  std::atomic<bool> done{false};
  auto task = runtime.spawn([](std::vector<int>& order, std::shared_ptr<int> token, std::optional<TaskExecutor>& ex,
                               std::atomic<bool>& parked) -> awaitable<void> {
    ex = *(co_await boost::asio::this_coro::executor).target<TaskExecutor>();
    std::array<int, 32> big{};
    big[0] = 1;
    ex->post([&order, token, big] { order.push_back(big[0]); });
    ex->post([&order] { order.push_back(2); });
    co_await sleep_for(1ms);
    parked.store(true);
    co_await park_forever();
  }(order, token, ex, parked));
  while (!parked.load()) std::this_thread::yield();
  std::array<int, 32> big{};
  big[0] = 3;
  ex->post([&order, &done, token, big] {
    order.push_back(big[0]);
    done.store(true);
  });
  while (!done.load()) std::this_thread::yield();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  ex.reset();
  task.abort();
  EXPECT_FALSE(runtime.block_on(task.join()).has_value());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Task, SpawnBlockingRunsOnThePool) {
  Runtime runtime(small_runtime());
  auto outcome = runtime.block_on([]() -> awaitable<std::expected<std::string, JoinError>> {
    co_return co_await spawn_blocking([] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string(name);
    }).join();
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "vornex-pool");
}

TEST(Task, BlockingJobAbortedBeforeItStartsIsCancelled) {
  RuntimeOptions options = small_runtime();
  options.max_blocking_threads = 1;
  Runtime runtime(options);
  std::atomic<bool> release{false};
  auto first = runtime.spawn_blocking([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  auto second = runtime.spawn_blocking([] { return 1; });
  second.abort();
  release.store(true);
  auto outcome = runtime.block_on(second.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_TRUE(runtime.block_on(first.join()).has_value());
}

// The system refusing threads (a process or memory limit) makes blocking jobs wait, never fail:
// with a thread running they queue behind it, with none a later try starts one.
TEST(Task, BlockingJobsWaitWhenTheSystemRefusesThreads) {
  for (int refused : {1, 3, 50}) {
    Runtime runtime(small_runtime());
    detail::BlockingPool::failing_thread_starts.store(refused);
    std::vector<Task<int>> jobs;
    for (int i = 0; i < 20; ++i) {
      jobs.push_back(runtime.spawn_blocking([i] {
        std::this_thread::sleep_for(1ms);
        return i;
      }));
    }
    int sum = 0;
    for (auto& job : jobs) {
      auto outcome = runtime.block_on(job.join());
      ASSERT_TRUE(outcome.has_value()) << refused;
      sum += *outcome;
    }
    EXPECT_EQ(sum, 190) << refused;
    detail::BlockingPool::failing_thread_starts.store(0);
  }
}

// Callers that bound their blocking jobs with a semaphore (as plain steps do) bound the pool's
// threads too, however thread starts and job ends interleave: a thread is started only for a job
// that no idle thread (waiting, starting, or letting go of its last job) will take. No thread
// retires within the keep-alive, so the count at the end is the peak.
TEST(Task, BlockingThreadsStayWithinTheJobsThatRunOrWait) {
  constexpr std::size_t kTurns = 6;
  Runtime runtime(small_runtime());
  Semaphore turns(kTurns);
  std::vector<Task<void>> callers;
  for (int i = 0; i < 2000; ++i) {
    callers.push_back(runtime.spawn([](Semaphore& turns, int i) -> awaitable<void> {
      Permit turn = co_await turns.acquire();
      // The turn goes back when the job is dropped, after its joiner has been woken.
      auto job = spawn_blocking([turn = std::move(turn), i] {
        if (i % 3 == 0) std::this_thread::sleep_for(50us);
      });
      auto joined = co_await job.join();
      EXPECT_TRUE(joined.has_value());
    }(turns, i)));
  }
  for (auto& caller : callers) EXPECT_TRUE(runtime.block_on(caller.join()).has_value());
  EXPECT_GE(runtime.blocking_thread_count(), 1u);
  EXPECT_LE(runtime.blocking_thread_count(), kTurns);
}

TEST(Runtime, ShutdownCancelsTasksAndRunsTheirGuards) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime(small_runtime(2));
    runtime.spawn([](auto ran) -> awaitable<void> {
      Guard g{ran};
      co_await park_forever();
    }(ran));
    runtime.block_on(sleep_for(5ms));
  }
  EXPECT_TRUE(ran->load());
}

TEST(Runtime, SharedRuntimeIsCreatedOnFirstUseAndReused) {
  EXPECT_EQ(Runtime::current(), nullptr);
  Runtime* seen = block_on([]() -> awaitable<Runtime*> { co_return Runtime::current(); }());
  EXPECT_EQ(seen, &shared_runtime());
  EXPECT_EQ(&current_runtime(), &shared_runtime());
}

TEST(Runtime, BlockingRuntimeThreadsAreNamed) {
  auto names = blocking_runtime().block_on([]() -> awaitable<std::pair<std::string, std::string>> {
    char worker[16] = {};
    pthread_getname_np(pthread_self(), worker, sizeof worker);
    auto pool = co_await spawn_blocking([] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string(name);
    }).join();
    co_return std::pair{std::string(worker), pool.value_or("")};
  }());
  EXPECT_EQ(names.first, "vornex-blocking");
  EXPECT_EQ(names.second, "vornex-blocking");
}

}  // namespace
}  // namespace vornex::rt
