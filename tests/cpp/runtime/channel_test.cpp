#include "rt_test_util.h"

#include <gtest/gtest.h>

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
