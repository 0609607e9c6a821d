#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;

TEST(Broadcast, SlowSubscriberGetsOneLagReportThenTheNewest) {
  constexpr std::size_t kCapacity = 4;
  auto tx = broadcast<int>(kCapacity);
  auto rx = tx.subscribe();
  for (int i = 0; i <= static_cast<int>(kCapacity); ++i) EXPECT_EQ(tx.send(i), 1u);  // capacity + 1 events

  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().lagged());
  EXPECT_EQ(first->error().missed, 1u);
  for (int i = 1; i <= static_cast<int>(kCapacity); ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->has_value()) << i;
    EXPECT_EQ(**r, i);
  }
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing more, and still open
}

// Many laps of a small ring, read at uneven times: every read gets the value sent at its position, every gap is
// reported once with its exact size, and an overwritten value is released by the send that overwrote it.
TEST(Broadcast, ReadsAndLagCountsStayRightOverManyLapsOfTheRing) {
  constexpr std::uint64_t kCapacity = 3;
  auto tx = broadcast<std::shared_ptr<std::uint64_t>>(kCapacity);
  auto rx = tx.subscribe();
  std::vector<std::weak_ptr<std::uint64_t>> sent;
  std::uint64_t next = 0;  // the position the receiver reads next
  for (const std::uint64_t burst : {1, 2, 3, 4, 5, 7, 1, 3, 9, 2, 6}) {
    for (std::uint64_t i = 0; i < burst; ++i) {
      auto value = std::make_shared<std::uint64_t>(sent.size());
      sent.push_back(value);
      EXPECT_EQ(tx.send(std::move(value)), 1u);
      if (sent.size() > kCapacity) {
        EXPECT_TRUE(sent[sent.size() - kCapacity - 1].expired()) << sent.size();
      }
    }
    const std::uint64_t tail = sent.size();
    if (tail - next > kCapacity) {
      auto lag = rx.try_recv();
      ASSERT_TRUE(lag && !lag->has_value());
      EXPECT_EQ(lag->error().missed, tail - kCapacity - next) << tail;
      next = tail - kCapacity;
    }
    // Reads all but one of what is kept, so that the next burst starts with an unread value in the ring.
    for (; next + 1 < tail; ++next) {
      auto r = rx.try_recv();
      ASSERT_TRUE(r && r->has_value()) << next;
      EXPECT_EQ(***r, next);
    }
  }
}

TEST(Broadcast, SendAllActsAsSeparateSendsAcrossTheRingsEnd) {
  auto tx = broadcast<std::shared_ptr<int>>(3);
  auto rx = tx.subscribe();
  std::vector<std::shared_ptr<int>> first{std::make_shared<int>(0), std::make_shared<int>(1)};
  std::weak_ptr<int> overwritten = first[0];
  EXPECT_EQ(tx.send_all(first), 1u);
  std::vector<std::shared_ptr<int>> more{std::make_shared<int>(2), std::make_shared<int>(3)};
  EXPECT_EQ(tx.send_all(more), 1u);  // wraps: value 0 is overwritten and released
  EXPECT_TRUE(overwritten.expired());
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error().missed, 1u);
  for (int want : {1, 2, 3}) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->has_value()) << want;
    EXPECT_EQ(***r, want);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, EverySubscriberSeesEachLaterValueAndThenTheClose) {
  Runtime runtime(small_runtime());
  auto tx = broadcast<int>(8);
  EXPECT_EQ(tx.send(-1), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  auto b = a.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto drain = [](BroadcastReceiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_TRUE(r.error().closed());
        co_return seen;
      }
      seen.push_back(*r);
    }
  };
  auto ta = runtime.spawn(drain(std::move(a)));
  auto tb = runtime.spawn(drain(std::move(b)));
  runtime.block_on([](BroadcastSender<int> tx) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      tx.send(i);
      co_await sleep_for(1ms);
    }
  }(std::move(tx)));
  EXPECT_EQ(runtime.block_on(ta.join()).value(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(runtime.block_on(tb.join()).value(), (std::vector<int>{0, 1, 2}));
}

TEST(Broadcast, ValuesAreReleasedOnceEveryoneReadThem) {
  auto tx = broadcast<std::shared_ptr<int>>(4);
  auto rx = tx.subscribe();
  auto other = tx.subscribe();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  (void)rx.try_recv();
  EXPECT_EQ(value.use_count(), 2);  // `other` has yet to read it
  { auto gone = std::move(other); }
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace vornex::rt
