#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  Runtime runtime(small_runtime());
  auto got = runtime.block_on([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>();
    auto tx2 = tx;
    spawn([](Sender<int> tx) -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        tx.send(i);
        co_await sleep_for(1ms);
      }
    }(std::move(tx)));
    tx2.reset();
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Channel, SendAfterTheReceiverIsGoneFails) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ManyProducersLoseNothingAndKeepTheirOrder) {
  Runtime runtime(small_runtime());
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  }
  tx.reset();
  auto next = runtime.block_on([](Receiver<std::pair<int, int>> rx) -> awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]);
      ++next[v->first];
    }
    co_return next;
  }(std::move(rx)));
  for (auto& t : producers) t.join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

TEST(Channel, CancelledReceiveLosesNothing) {
  // Receives that time out race the sender's hand-off; every value must still arrive once.
  Runtime runtime(small_runtime());
  constexpr int kCount = 3000;
  auto [tx, rx] = channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  auto got = runtime.block_on([](Receiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await timeout(20us, rx.recv());
      if (!r) continue;  // timed out: nothing may be lost
      if (!*r) break;    // closed
      got.push_back(**r);
    }
    co_return got;
  }(std::move(rx)));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, RingIsKeptUntilTheReceiverLooksAndValuesGoFirst) {
  VirtualTime vt;
  Runtime runtime(small_runtime());
  auto got = runtime.block_on([]() -> awaitable<std::vector<std::string>> {
    auto [tx, rx] = channel<int>();
    std::vector<std::string> got;
    auto note = [&](std::optional<int> v) { got.push_back(v ? std::to_string(*v) : "ring"); };
    // Rung before anyone waits: not lost; several rings count as one; queued values come first.
    tx.send(1);
    rx.doorbell().ring();
    rx.doorbell().ring();
    tx.send(2);
    for (int i = 0; i < 3; ++i) note(co_await rx.recv_or_ring());
    // Nothing left: the receiver waits rather than reporting the same ring again.
    auto idle = co_await timeout(1s, rx.recv_or_ring());
    got.push_back(idle ? "woke" : "waited");
    // A ring wakes a receiver that waits; a value sent while it waits is handed over.
    spawn([](Doorbell bell, Sender<int> tx) -> awaitable<void> {
      co_await sleep_for(1s);  // virtual time moves only once the receiver waits
      bell.ring();
      co_await sleep_for(1s);
      tx.send(3);
    }(rx.doorbell(), tx));
    note(co_await rx.recv_or_ring());
    note(co_await rx.recv_or_ring());
    // A plain receive ignores rings.
    rx.doorbell().ring();
    tx.send(4);
    note(co_await rx.recv());
    tx.reset();
    // Closed: nothing, every time, once the kept ring is reported.
    note(co_await rx.recv_or_ring());
    note(co_await rx.recv_or_ring());
    got.push_back(rx.is_closed() ? "closed" : "open");
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "ring", "waited", "ring", "3", "4", "ring", "ring", "closed"}));
}

TEST(Channel, SendingOnALinkedChannelRingsTheOther) {
  Runtime runtime(small_runtime());
  auto got = runtime.block_on([]() -> awaitable<std::pair<bool, std::optional<int>>> {
    auto [main_tx, main_rx] = channel<int>();
    auto [side_tx, side_rx] = channel<int>(main_rx.doorbell());
    std::thread sender([side_tx = std::move(side_tx)] {
      std::this_thread::sleep_for(10ms);
      side_tx.send(7);
    });
    auto woke = co_await main_rx.recv_or_ring();
    sender.join();
    co_return std::pair{!woke.has_value(), side_rx.try_recv()};  // the value is there when the ring is heard
  }());
  EXPECT_TRUE(got.first);
  EXPECT_EQ(got.second, 7);
  // A ring for a receiver that is gone does nothing; a send on a linked channel still works.
  auto [tx, rx] = channel<int>();
  auto bell = rx.doorbell();
  { auto gone = std::move(rx); }
  bell.ring();
  auto [side_tx, side_rx] = channel<int>(bell);
  EXPECT_TRUE(side_tx.send(1));
}

TEST(Channel, RingRacingTheWaitOrACancelledWaitIsNeverLost) {
  // Each ring comes after a varying delay, so that over the run it lands before, inside and after the
  // receiver's step into its wait, or while a wait that timed out is being given up; every one must be heard
  // before the next is made. A lost one makes the ringer give up and ring once more to let the receiver go.
  Runtime runtime(small_runtime());
  constexpr int kRings = 5000;
  auto [tx, rx] = channel<int>();
  std::atomic<int> heard{0};
  std::atomic<bool> lost{false};
  std::thread ringer([bell = rx.doorbell(), &heard, &lost] {
    std::uint32_t seed = 12345;
    for (int i = 0; i < kRings && !lost; ++i) {
      seed = seed * 1664525u + 1013904223u;
      for (std::uint32_t spin = (seed >> 16) % 2000; spin > 0; --spin) cpu_relax();
      bell.ring();
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (heard.load() <= i) {
        if (std::chrono::steady_clock::now() > give_up) {
          lost = true;
          bell.ring();
          break;
        }
        std::this_thread::yield();
      }
    }
  });
  runtime.block_on([](Receiver<int>& rx, std::atomic<int>& heard, std::atomic<bool>& lost) -> awaitable<void> {
    for (int i = 0; heard.load() < kRings && !lost; ++i) {
      if (i % 4 == 0) {
        if (co_await timeout(20us, rx.recv_or_ring())) heard.fetch_add(1);
      } else {
        (void)co_await rx.recv_or_ring();
        heard.fetch_add(1);
      }
    }
  }(rx, heard, lost));
  ringer.join();
  EXPECT_FALSE(lost.load());
  EXPECT_EQ(heard.load(), kRings);
  tx.reset();
}

TEST(Oneshot, DeliversOneValue) {
  Runtime runtime(small_runtime());
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
  auto v = runtime.block_on(rx.recv());
  sender.join();
  EXPECT_EQ(v, "done");
}

TEST(Oneshot, DroppedSenderGivesNothingAndDroppedReceiverRefuses) {
  Runtime runtime(small_runtime());
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(runtime.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace vornex::rt
