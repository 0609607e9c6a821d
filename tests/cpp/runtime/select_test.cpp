/*
 * Runs select over channel receivers and deadlines and checks which source wins and what happens
 * to the losers. Earlier arguments win when several are ready, and the index of the result names
 * the winner. Items are queued before the select where the order of winning matters, so those
 * results do not hang on timing. Senders stay alive while a test needs an empty channel to count
 * as not ready, because a channel without a sender is ready with nullopt.
 */
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vornex::rt {
namespace {

using namespace testing;

TEST(Select, TakesTheHigherPriorityReadySourceFirst) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    auto [low_tx, low] = channel<int>();
    auto [high_tx, high] = channel<int>();
    low_tx.send(1);
    low_tx.send(2);
    high_tx.send(10);
    std::vector<std::pair<std::size_t, int>> taken;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await select(recv_from(high), recv_from(low));
      const std::size_t which = r.index();
      const auto& v = which == 0 ? std::get<0>(r) : std::get<1>(r);
      taken.emplace_back(which, v.value());
    }
    // Round one finds both channels ready and takes 10 at index 0. After that the high channel is
    // empty but still open, so the low one yields 1 and then 2.
    EXPECT_EQ(taken, (std::vector<std::pair<std::size_t, int>>{{0, 10}, {1, 1}, {1, 2}}));

    // A disabled source is passed over even when ready; its item stays queued.
    high_tx.send(11);
    low_tx.send(3);
    auto r = co_await select(recv_from(high, false), recv_from(low));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(high.try_recv(), 11);
  }());
}

TEST(Select, LosesNothingWhenAnotherSourceWins) {
  // Producers on three threads feed two channels; every item must come out exactly once and in
  // per-channel order, however often the other channel wins.
  Runtime runtime(small_runtime());
  constexpr int kEach = 3000;
  auto [a_tx, a] = channel<int>();
  auto [b_tx, b] = channel<int>();
  // The thread's closure owns the only sender, so the channel closes when the thread ends, and
  // that ends the consumer's loop.
  std::thread pa([tx = std::move(a_tx)] {
    for (int i = 0; i < kEach; ++i) tx.send(i);
  });
  std::thread pb([tx = std::move(b_tx)] {
    for (int i = 0; i < kEach; ++i) tx.send(i);
  });
  auto counts = runtime.block_on([](Receiver<int> a, Receiver<int> b) -> awaitable<std::pair<int, int>> {
    int next_a = 0, next_b = 0;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      // A closed channel must be switched off: left enabled, a would be ready with nothing on each
      // pass and, ranking first, keep b from being read.
      auto r = co_await select(recv_from(a, a_open), recv_from(b, b_open));
      if (r.index() == 0) {
        if (auto v = std::get<0>(r)) {
          // A lost, repeated or reordered item breaks the count: if 5 went missing, 6 would meet
          // an expected 5.
          EXPECT_EQ(*v, next_a++);
        } else {
          a_open = false;
        }
      } else {
        if (auto v = std::get<1>(r)) {
          EXPECT_EQ(*v, next_b++);
        } else {
          b_open = false;
        }
      }
    }
    co_return std::pair{next_a, next_b};
  }(std::move(a), std::move(b)));
  pa.join();
  pb.join();
  EXPECT_EQ(counts, (std::pair{kEach, kEach}));
}

TEST(Select, CancelledSelectLeavesItemsInPlace) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>();
    auto r = co_await timeout(5ms, select(recv_from(rx)));
    EXPECT_FALSE(r.has_value());
    tx.send(4);
    auto again = co_await select(recv_from(rx));
    EXPECT_EQ(std::get<0>(again), 4);
  }());
}

TEST(Select, DeadlineRanksBehindReadyChannelsAndFiresWhenAloneReady) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>();
    auto [ctl_tx, ctl] = channel<int>();
    tx.send(1);
    ctl_tx.send(9);
    const Instant past = now();
    auto first = co_await select(recv_from(rx), deadline(past), recv_from(ctl));
    EXPECT_EQ(first.index(), 0u);  // a ready event beats an expired deadline
    // The first select emptied rx and left 9 queued in ctl, so the expired deadline is now the
    // first ready source.
    auto second = co_await select(recv_from(rx), deadline(past), recv_from(ctl));
    EXPECT_EQ(second.index(), 1u);  // an expired deadline beats a control message
    auto third = co_await select(recv_from(rx), deadline(std::nullopt), recv_from(ctl));
    EXPECT_EQ(third.index(), 2u);
    auto waited = co_await select(recv_from(rx), deadline(deadline_after(3ms)));
    EXPECT_EQ(waited.index(), 1u);
  }());
}

TEST(Select, ClosedChannelIsReadyWithNothing) {
  Runtime runtime(small_runtime());
  runtime.block_on([]() -> awaitable<void> {
    auto [tx, rx] = channel<int>();
    tx.reset();
    auto r = co_await select(recv_from(rx));
    EXPECT_EQ(std::get<0>(r), std::nullopt);
  }());
}

}  // namespace
}  // namespace vornex::rt
