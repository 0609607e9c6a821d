// How workers find work: the ready queue, idle workers spinning and sleeping, wake-ups racing
// with workers going to sleep, the worker that keeps the io_context running, block_on hand-offs
// and shutdown. A lost wake-up shows up as a wait that runs into its (generous) deadline.
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt_test_util.h"
#include "runtime/log.h"
#include "support/cpus.h"

namespace vornex::rt {
namespace {

using namespace testing;
using SteadyClock = std::chrono::steady_clock;

// Only a lost wake-up or a hang waits this long; the tests never rely on anything being quick.
constexpr std::chrono::seconds kHang{5};
constexpr const char* kThreadName = "vx-sched-test";

RuntimeOptions options(std::size_t workers) {
  RuntimeOptions o = small_runtime(workers);
  o.thread_name = kThreadName;
  return o;
}

/// Counts events from any thread; a plain thread waits for a count, up to a deadline.
class Counter {
 public:
  void add() {
    // Notified under the lock: the waiter may destroy the counter as soon as it sees the count.
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  /// Whether the count reached `n` within kHang.
  bool wait_for(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHang, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

/// Spins (yielding) until `pred` holds or kHang passes; whether it held. Holds the calling thread,
/// which is the point when a task calls it: its worker stays busy.
template <typename Pred>
bool spin_until(Pred pred) {
  const auto until = SteadyClock::now() + kHang;
  while (!pred()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

/// Tasks that each hold their worker until all `need` of them run at once: they meet only
/// if every one of them got a worker of its own.
struct Meeting {
  explicit Meeting(int need_) : need(need_) {}
  const int need;
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  Counter left;

  awaitable<void> attend() {
    arrived.fetch_add(1);
    if (spin_until([&] { return arrived.load() >= need; })) met.fetch_add(1);
    left.add();
    co_return;
  }
};

/// Aborts the process with `what` when the scope takes longer than the limit, so that a hang
/// (in a runtime's destructor, say) fails the test with a message instead of stalling the run.
class HangGuard {
 public:
  explicit HangGuard(std::string what, std::chrono::seconds limit = 4 * kHang)
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "hang: %s\n", what_.c_str());
            std::abort();
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

/// Live threads of this process with the given name (threads that returned no longer count).
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

/// A gap of real time between a worker finishing and the next post: none, a spin that ends
/// around the moment idle workers stop spinning and go to sleep, or long enough that all sleep.
void random_gap(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0:
      return;
    case 1: {
      const auto until = SteadyClock::now() + std::chrono::microseconds(rng() % 200);
      while (SteadyClock::now() < until) cpu_relax();
      return;
    }
    default:
      std::this_thread::sleep_for(300us);
  }
}

awaitable<void> count_on(Counter& c) {
  c.add();
  co_return;
}

class Workers : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Scheduler, Workers, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

TEST_P(Workers, TaskFromAPlainThreadRunsWhetherWorkersSpinOrSleep) {
  Counter ran;
  Runtime runtime(options(GetParam()));
  std::mt19937 rng(1);
  for (int round = 1; round <= 300; ++round) {
    random_gap(rng);
    runtime.spawn(count_on(ran));
    ASSERT_TRUE(ran.wait_for(round)) << "the task of round " << round << " never ran";
  }
}

TEST_P(Workers, TasksFromSeveralPlainThreadsAllRun) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  Counter ran;
  Runtime runtime(options(GetParam()));
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kEach; ++i) {
        random_gap(rng);
        runtime.spawn(count_on(ran));
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(ran.wait_for(kThreads * kEach)) << ran.count() << " of " << kThreads * kEach << " tasks ran";
}

TEST_P(Workers, TaskSpawnedByABusyTaskGetsAnotherWorker) {
  // The spawner keeps its worker, so the child runs only if a spinning or sleeping worker takes
  // it; the timer thread's wake-ups between rounds let the other workers go to sleep first.
  if (GetParam() < 2) GTEST_SKIP() << "needs a second worker";
  Runtime runtime(options(GetParam()));
  const int rounds_done = runtime.block_on([]() -> awaitable<int> {
    std::mt19937 rng(2);
    for (int round = 0; round < 200; ++round) {
      co_await sleep_for(std::chrono::microseconds(rng() % 300));
      auto ran = std::make_shared<std::atomic<bool>>(false);
      spawn([](auto ran) -> awaitable<void> {
        ran->store(true);
        co_return;
      }(ran));
      if (!spin_until([&] { return ran->load(); })) co_return round;
    }
    co_return 200;
  }());
  EXPECT_EQ(rounds_done, 200) << "a spawned task found no worker while its spawner kept its own";
}

TEST_P(Workers, SleepingTasksWakeUpThroughTheTimerThread) {
  // Every wake-up comes from the timer thread while the workers spin or sleep.
  Counter done;
  Runtime runtime(options(GetParam()));
  for (int t = 0; t < 8; ++t) {
    runtime.spawn([](Counter& done, int seed) -> awaitable<void> {
      std::mt19937 rng(seed);
      for (int i = 0; i < 50; ++i) co_await sleep_for(std::chrono::microseconds(rng() % 400));
      done.add();
    }(done, t));
  }
  EXPECT_TRUE(done.wait_for(8)) << done.count() << " of 8 sleepers finished";
}

TEST_P(Workers, BurstFromAPlainThreadSpreadsOverEveryWorker) {
  // Each task holds its worker until all K are running: one wake-up per burst must chain
  // to every sleeping worker.
  Runtime runtime(options(GetParam()));
  const int k = static_cast<int>(GetParam());
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(300us);  // every worker goes to sleep
    Meeting meeting(k);
    for (int i = 0; i < k; ++i) runtime.spawn(meeting.attend());
    ASSERT_TRUE(meeting.left.wait_for(k));
    ASSERT_EQ(meeting.met.load(), k) << "round " << round << ": the burst did not reach every worker";
  }
}

TEST_P(Workers, BurstBehindShortTasksSpreadsOverEveryWorker) {
  // Workers busy with a run of short tasks poll the io_context now and then, and may run the
  // handler that was to wake the worker sleeping in it; the burst behind them must still reach
  // every worker.
  Counter fillers;
  Runtime runtime(options(GetParam()));
  const int k = static_cast<int>(GetParam());
  std::mt19937 rng(6);
  for (int round = 0; round < 50; ++round) {
    random_gap(rng);
    const int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) runtime.spawn(count_on(fillers));
    Meeting meeting(k);
    for (int i = 0; i < k; ++i) runtime.spawn(meeting.attend());
    ASSERT_TRUE(meeting.left.wait_for(k));
    ASSERT_EQ(meeting.met.load(), k) << "round " << round << " (" << n << " short tasks first): the burst did not reach every worker";
  }
}

TEST_P(Workers, BurstFromATaskSpreadsOverEveryWorker) {
  Runtime runtime(options(GetParam()));
  const int k = static_cast<int>(GetParam());
  for (int round = 0; round < 20; ++round) {
    Meeting meeting(k);
    runtime.block_on([](Meeting& meeting) -> awaitable<void> {
      co_await sleep_for(300us);  // the other workers go to sleep
      for (int i = 1; i < meeting.need; ++i) spawn(meeting.attend());
      co_await meeting.attend();  // the spawner is the last of the K
    }(meeting));
    ASSERT_TRUE(meeting.left.wait_for(k));
    ASSERT_EQ(meeting.met.load(), k) << "round " << round << ": the burst did not reach every worker";
  }
}

TEST_P(Workers, IoHandlerFromAPlainThreadRunsWhetherWorkersSpinOrSleep) {
  Counter ran;
  Runtime runtime(options(GetParam()));
  std::mt19937 rng(3);
  for (int round = 1; round <= 300; ++round) {
    random_gap(rng);
    boost::asio::post(runtime.io_context(), [&ran] { ran.add(); });
    ASSERT_TRUE(ran.wait_for(round)) << "the handler of round " << round << " never ran";
  }
}

TEST_P(Workers, IoHandlerRunsWhileTheReadyQueueNeverEmpties) {
  // Relays of tasks that each spawn their successor keep every worker busy and the queue full;
  // the io_context's handlers must still get their turn.
  std::atomic<bool> stop{false};
  Counter relays_done;
  Counter ran;
  Runtime runtime(options(GetParam()));
  struct Relay {
    static awaitable<void> leg(std::atomic<bool>& stop, Counter& done) {
      if (stop.load()) {
        done.add();
        co_return;
      }
      spawn(leg(stop, done));
    }
  };
  constexpr int kRelays = 16;
  for (int i = 0; i < kRelays; ++i) runtime.spawn(Relay::leg(stop, relays_done));
  for (int round = 1; round <= 20; ++round) {
    boost::asio::post(runtime.io_context(), [&ran] { ran.add(); });
    if (!ran.wait_for(round)) {
      ADD_FAILURE() << "the handler of round " << round << " starved behind the tasks";
      break;
    }
  }
  stop.store(true);
  EXPECT_TRUE(relays_done.wait_for(kRelays));
}

TEST_P(Workers, IoHandlerThatThrowsIsReportedAndCostsNoWorker) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::Subscriber capture(*log::Filter::parse("error"), false, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  struct Restore {
    const log::Subscriber* previous;
    ~Restore() { log::replace(previous); }
  };
  const int k = static_cast<int>(GetParam());
  {
    Restore restore{log::replace(&capture)};
    Counter thrown;
    Runtime runtime(options(GetParam()));
    std::mt19937 rng(8);
    for (int i = 1; i <= 4 * k; ++i) {
      random_gap(rng);
      boost::asio::post(runtime.io_context(), [&thrown] {
        thrown.add();
        throw std::runtime_error("handler failed");
      });
      ASSERT_TRUE(thrown.wait_for(i));
    }
    Meeting meeting(k);
    for (int i = 0; i < k; ++i) runtime.spawn(meeting.attend());
    ASSERT_TRUE(meeting.left.wait_for(k));
    EXPECT_EQ(meeting.met.load(), k) << "a worker was lost to a throwing handler";
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(4 * k));
  EXPECT_NE(lines[0].find("exception escaped a runtime handler: handler failed"), std::string::npos) << lines[0];
}

TEST(Scheduler, IoHandlerRunsWhileOtherWorkersAreBusy) {
  // The worker waiting in the io_context runs a handler that makes several tasks ready; when it
  // leaves for one of them, a sleeper must take over that watch even though every worker woken
  // meanwhile finds a task of its own.
  constexpr std::size_t kWorkers = 4;
  Runtime runtime(options(kWorkers));
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(1ms);  // every worker goes to sleep, one of them in the io_context
    std::atomic<bool> released{false};
    Counter arrived;
    Counter seen_release;
    Counter left;
    auto hold = [&]() -> awaitable<void> {
      arrived.add();
      if (spin_until([&] { return released.load(); })) seen_release.add();
      left.add();
      co_return;
    };
    // As an io completion would, a handler makes K-1 tasks ready that then hold their workers.
    boost::asio::post(runtime.io_context(), [&] {
      for (std::size_t i = 0; i + 1 < kWorkers; ++i) runtime.spawn(hold());
    });
    ASSERT_TRUE(arrived.wait_for(kWorkers - 1));
    // One worker is still free: it must run this handler while the others are held.
    boost::asio::post(runtime.io_context(), [&] { released.store(true); });
    ASSERT_TRUE(left.wait_for(kWorkers - 1));
    ASSERT_EQ(seen_release.count(), static_cast<int>(kWorkers - 1))
        << "round " << round << ": the io handler waited for busy tasks while a worker slept";
  }
}

TEST_P(Workers, BlockOnHandOffsKeepTheWorkerCountAndServeWork) {
  // Every block_on inside a task starts a fresh worker; the extra one retires afterwards.
  const std::size_t k = GetParam();
  HangGuard guard("block_on hand-offs and the shutdown after them");
  Runtime runtime(options(k));
  ASSERT_TRUE(spin_until([&] { return threads_named(kThreadName) == static_cast<int>(k); }));
  std::mt19937 rng(4);
  for (int round = 0; round < 100; ++round) {
    // K tasks hand off at once, with inner operations that finish at once or after a sleep.
    const auto pause = std::chrono::microseconds(rng() % 200);
    std::vector<Task<int>> tasks;
    for (std::size_t i = 0; i < k; ++i) {
      tasks.push_back(runtime.spawn([](std::chrono::microseconds pause, int i) -> awaitable<int> {
        co_return block_on([](std::chrono::microseconds pause, int i) -> awaitable<int> {
          if (i % 2 == 1) co_await sleep_for(pause);
          co_return i;
        }(pause, i));
      }(pause, static_cast<int>(i))));
    }
    for (std::size_t i = 0; i < k; ++i) {
      auto outcome = runtime.block_on(tasks[i].join());
      ASSERT_TRUE(outcome.has_value());
      ASSERT_EQ(*outcome, static_cast<int>(i));
    }
  }
  EXPECT_TRUE(spin_until([&] { return threads_named(kThreadName) == static_cast<int>(k); }))
      << threads_named(kThreadName) << " workers left instead of " << k;
  // All K workers still take work.
  Meeting meeting(static_cast<int>(k));
  for (std::size_t i = 0; i < k; ++i) runtime.spawn(meeting.attend());
  ASSERT_TRUE(meeting.left.wait_for(static_cast<int>(k)));
  EXPECT_EQ(meeting.met.load(), static_cast<int>(k));
}

TEST_P(Workers, ShutdownWithTasksParkedRunningAndQueuedWakesEveryJoiner) {
  // Runtime A is torn down with tasks parked, tasks running and a burst queued behind them;
  // joiners on runtime B must all get an outcome, the parked tasks' a cancellation.
  const std::size_t k = GetParam();
  Counter joined;
  std::atomic<int> parked_cancelled{0};
  std::atomic<int> outcomes{0};
  Runtime joiners(options(2));
  constexpr int kParked = 50;
  constexpr int kBurst = 500;
  {
    auto a = std::make_unique<Runtime>(options(k));
    auto join_on_b = [&](Task<void> task, bool parked) {
      joiners.spawn([](Task<void> task, bool parked, std::atomic<int>& parked_cancelled, std::atomic<int>& outcomes,
                       Counter& joined) -> awaitable<void> {
        auto outcome = co_await task.join();
        if (parked && !outcome.has_value() && outcome.error().is_cancelled()) parked_cancelled.fetch_add(1);
        outcomes.fetch_add(1);
        joined.add();
      }(std::move(task), parked, parked_cancelled, outcomes, joined));
    };
    Counter all_parked;
    for (int i = 0; i < kParked; ++i) {
      join_on_b(a->spawn([](Counter& c) -> awaitable<void> {
        c.add();
        co_await park_forever();
      }(all_parked)), true);
    }
    ASSERT_TRUE(all_parked.wait_for(kParked));
    // Busy workers, so that the burst is still queued when the runtime goes.
    auto release = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t i = 0; i < k; ++i) {
      a->spawn([](auto release) -> awaitable<void> {
        spin_until([&] { return release->load(); });
        co_return;
      }(release));
    }
    for (int i = 0; i < kBurst; ++i) join_on_b(a->spawn([]() -> awaitable<void> { co_return; }()), false);
    std::thread releaser([release] {
      std::this_thread::sleep_for(1ms);
      release->store(true);
    });
    {
      HangGuard guard("runtime shutdown with queued and running tasks");
      a.reset();
    }
    releaser.join();
  }
  EXPECT_TRUE(joined.wait_for(kParked + kBurst)) << outcomes.load() << " of " << kParked + kBurst << " joiners woke";
  EXPECT_EQ(parked_cancelled.load(), kParked);
}

TEST_P(Workers, ShutdownWhileTasksWaitInsideBlockOn) {
  // Each of these tasks handed its worker's share to a fresh thread and blocks on an operation
  // that never ends until shutdown cancels it; the extra threads must all be joined.
  const std::size_t k = GetParam();
  HangGuard guard("runtime shutdown while tasks wait inside block_on");
  Counter blocked;
  std::vector<Task<void>> tasks;
  {
    Runtime runtime(options(k));
    for (std::size_t i = 0; i < 2 * k; ++i) {
      tasks.push_back(runtime.spawn([](Counter& blocked) -> awaitable<void> {
        block_on([](Counter& blocked) -> awaitable<void> {
          blocked.add();
          co_await park_forever();
        }(blocked));
        co_return;
      }(blocked)));
    }
    ASSERT_TRUE(blocked.wait_for(static_cast<int>(2 * k)));
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(task.is_finished());
    auto outcome = task.state().take();
    ASSERT_FALSE(outcome.has_value());
    // Shutdown marks every task before cancelling any, so the operation's cancellation inside
    // block_on is not mistaken for the task's own failure.
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().message();
  }
  // Joined threads can linger in /proc for a moment after they have exited.
  EXPECT_TRUE(spin_until([] { return threads_named(kThreadName) == 0; }));
}

// A leg that is running when shutdown begins still finishes and spawns the next one, which the
// shutdown's sweep of live tasks cannot have seen.
TEST_P(Workers, ShutdownEndsTasksThatKeepSpawningSuccessors) {
  // Each task spawns the next one and ends without ever suspending, so aborting the tasks alive
  // at shutdown never reaches the one that runs later.
  HangGuard guard("runtime shutdown with relays of tasks still spawning", 3 * kHang);
  Counter started;
  struct Relay {
    static awaitable<void> leg(Counter& started) {
      started.add();
      spawn(leg(started));
      co_return;
    }
  };
  Runtime runtime(options(GetParam()));
  for (int i = 0; i < 4; ++i) runtime.spawn(Relay::leg(started));
  ASSERT_TRUE(started.wait_for(1000));
}

// Without a worker count a runtime starts one worker per CPU the process may run on, not per CPU of the machine.
TEST(Scheduler, DefaultWorkerCountFollowsTheCpusTheThreadMayUse) {
  std::size_t workers = 0;
  std::thread([&] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const cpu_set_t one = vornex::testing::first_cpu_of(all);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    Runtime runtime(RuntimeOptions{});
    workers = runtime.worker_count();
    EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  }).join();
  EXPECT_EQ(workers, 1u);
}

TEST(Scheduler, RuntimesComeAndGoWhileWorkIsPosted) {
  // Shutdown at every stage: workers still starting, spinning, asleep, some in the io_context,
  // with tasks and io handlers just posted. Handlers that never ran are released.
  std::mt19937 rng(5);
  auto token = std::make_shared<int>(0);
  Counter ran;
  for (int round = 0; round < 100; ++round) {
    HangGuard guard("runtime shutdown, round " + std::to_string(round));
    Runtime runtime(options(1 + rng() % 4));
    const unsigned what = rng() % 4;
    if (what & 1) runtime.spawn(count_on(ran));
    if (what & 2) boost::asio::post(runtime.io_context(), [&ran, token] { ran.add(); });
    random_gap(rng);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace vornex::rt
