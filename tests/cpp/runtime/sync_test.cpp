/*
 * Checks that the runtime's locks and semaphore keep exclusion and queue order between coroutines.
 * The tests with tasks drive one outer coroutine through block_on, which spawns the contenders and
 * joins them before it returns, because they hold references to locals of the test. Where order
 * matters, a guard or permit is held first so that the queue builds up in a known state, and the
 * shared log is compared after its release. Where exclusion matters, plain unsynchronised fields
 * would show any overlap.
 */
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;

/// An order log several tasks append to.
struct Log {
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
  }
};

TEST(RwLock, WaitingWriterBlocksALaterReader) {
  Runtime runtime(small_runtime());
  RwLock<int> lock(0);
  Log log;
  runtime.block_on([](RwLock<int>& lock, Log& log) -> awaitable<void> {
    auto first = co_await lock.read();
    // The closure is a temporary that dies with this statement while the task may still be
    // running. State is therefore passed as parameters, which live in the coroutine frame, and not
    // as captures.
    auto writer = spawn([](RwLock<int>& lock, Log& log) -> awaitable<void> {
      auto g = co_await lock.write();
      *g = 1;
      // Logged while the write guard is still held, so this entry must precede the one of any
      // reader admitted afterwards.
      log.add("writer");
    }(lock, log));
    // Wait until the writer is queued: from then on no new reader gets in.
    EXPECT_TRUE(co_await eventually([&] { return !lock.try_read().has_value(); }));
    auto reader = spawn([](RwLock<int>& lock, Log& log) -> awaitable<void> {
      auto g = co_await lock.read();
      log.add("reader saw " + std::to_string(*g));
    }(lock, log));
    // Gives a wrongly admitted reader time to finish; without the pause the two checks below could
    // pass merely because the tasks had not run yet.
    co_await sleep_for(20ms);
    EXPECT_FALSE(writer.is_finished());
    EXPECT_FALSE(reader.is_finished());
    { auto release = std::move(first); }
    (void)co_await writer.join();
    (void)co_await reader.join();
  }(lock, log));
  EXPECT_EQ(log.items, (std::vector<std::string>{"writer", "reader saw 1"}));
}

TEST(RwLock, ReadersShareAndWritersExclude) {
  Runtime runtime(small_runtime());
  RawRwLock lock;
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  // Both shared holds must be returned before the exclusive attempt below can succeed.
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();

  // Under load: a writer never overlaps a reader or another writer.
  RwLock<std::pair<int, int>> data(0, 0);
  runtime.block_on([](RwLock<std::pair<int, int>>& data) -> awaitable<void> {
    TaskSet<void> set;
    for (int t = 0; t < 8; ++t) {
      set.spawn([](RwLock<std::pair<int, int>>& data, int t) -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          // Each task writes on every fourth turn, shifted by t so that writes and reads mix: 200
          // / 4 = 50 writes per task, and 8 * 50 = 400 in total.
          if ((i + t) % 4 == 0) {
            auto g = co_await data.write();
            ++g->first;
            // Awaits with first one ahead of second, so a reader let in here would see an unequal
            // pair.
            co_await sleep_for(0ms);
            ++g->second;
          } else {
            auto g = co_await data.read();
            EXPECT_EQ(g->first, g->second);
          }
        }
      }(data, t));
    }
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  }(data));
  auto g = runtime.block_on(data.read());
  EXPECT_EQ(g->first, 400);
  EXPECT_EQ(g->second, 400);
}

TEST(Semaphore, PermitsGoInArrivalOrderAcrossTwoUsers) {
  // Two runs share one limiter: their waiters are served strictly in the order they queued.
  Runtime runtime(small_runtime());
  auto sem = std::make_shared<Semaphore>(1);
  Log log;
  runtime.block_on([](std::shared_ptr<Semaphore> sem, Log& log) -> awaitable<void> {
    // Holding the only permit forces all six tasks to queue.
    Permit held = co_await sem->acquire();
    TaskSet<void> set;
    for (int i = 0; i < 6; ++i) {
      const std::string who = std::string(i % 2 == 0 ? "a" : "b") + std::to_string(i);
      set.spawn([](std::shared_ptr<Semaphore> sem, Log& log, std::string who) -> awaitable<void> {
        Permit p = co_await sem->acquire();
        // Logged under the permit, so with one permit the log order is the order of grants.
        log.add(who);
        co_await sleep_for(1ms);
      }(sem, log, who));
      // The next task is spawned only once this one is counted as waiting. Otherwise the workers
      // could queue them in a different order and the expected log would be arbitrary.
      EXPECT_TRUE(co_await eventually([&] { return sem->waiting() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_FALSE(sem->try_acquire().has_value());  // no newcomer overtakes the queue
    held.release();
    while (co_await set.join_next()) {
    }
  }(sem, log));
  EXPECT_EQ(log.items, (std::vector<std::string>{"a0", "b1", "a2", "b3", "a4", "b5"}));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueWithoutAPermit) {
  Runtime runtime(small_runtime());
  Semaphore sem(1);
  runtime.block_on([](Semaphore& sem) -> awaitable<void> {
    Permit held = co_await sem.acquire();
    // The permit stays held throughout, so the acquire can end only by the timeout.
    auto r = co_await timeout(5ms, sem.acquire());
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(sem.waiting(), 0u);
    held.release();
    // An entry left behind by the cancelled waiter could have taken the released permit, leaving 0
    // here.
    EXPECT_EQ(sem.available(), 1u);
  }(sem));
}

TEST(Semaphore, RefusesMoreThanTheMaximum) {
  // The limit is inclusive: one above it throws, the limit itself is accepted below.
  EXPECT_THROW(Semaphore(Semaphore::max_permits + 1), std::invalid_argument);
  Semaphore big(Semaphore::max_permits);
  EXPECT_EQ(big.available(), Semaphore::max_permits);
}

TEST(Mutex, SerialisesCriticalSectionsAcrossAwaits) {
  Runtime runtime(small_runtime());
  struct State {
    bool inside = false;
    int count = 0;
  };
  Mutex<State> m;
  runtime.block_on([](Mutex<State>& m) -> awaitable<void> {
    TaskSet<void> set;
    for (int t = 0; t < 8; ++t) {
      set.spawn([](Mutex<State>& m) -> awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto g = co_await m.lock();
          EXPECT_FALSE(g->inside);
          g->inside = true;
          // Suspends with inside set; a lock that did not hold across awaits would let another
          // task in to see it true.
          co_await sleep_for(0ms);
          ++g->count;
          g->inside = false;
        }
      }(m));
    }
    while (co_await set.join_next()) {
    }
  }(m));
  // 8 tasks of 100 turns each make 800; a lost update of the plain int would give less.
  EXPECT_EQ(runtime.block_on(m.lock())->count, 800);
}

}  // namespace
}  // namespace vornex::rt
