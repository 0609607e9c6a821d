// The capped exponential back-off and the engine's clock-jittered pause.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/backoff.h"

namespace vornex::core {
namespace {

// Checks the capped doubling through backoff_delay, then the jitter through backoff_delay_at,
// where a clock reading passed in makes the result exact. With jitter on, backoff_delay can only
// be held to a range. The saturation test repeats the doubling at the top of the 64-bit range.
TEST(Backoff, DelayTable) {
  using std::chrono::milliseconds;
  RetryConfig c{10, 1000, 30000, true, false};
  const std::vector<std::int64_t> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t a = 0; a < expected.size(); ++a)
    EXPECT_EQ(backoff_delay(c, a), milliseconds(expected[a])) << "attempt " << a;
  // Attempt numbers past 63 exceed the width of a 64-bit shift, yet must still give the cap.
  EXPECT_EQ(backoff_delay(c, 64), milliseconds(30000));
  EXPECT_EQ(backoff_delay(c, 4000000000u), milliseconds(30000));
  EXPECT_EQ(backoff_delay(RetryConfig{3, 0, 30000, true, false}, 5), rt::Duration::zero());

  // With jitter the clock picks p = ((n * 2862933555777941757) mod 2^128) mod 50 - 25 percent.
  RetryConfig j{3, 1000, 30000, true, true};
  for (unsigned __int128 n : {static_cast<unsigned __int128>(0), static_cast<unsigned __int128>(1),
                              static_cast<unsigned __int128>(1765800000123456789ULL),
                              (static_cast<unsigned __int128>(1) << 100) + 12345}) {
    const unsigned __int128 mixed = n * static_cast<unsigned __int128>(2862933555777941757ULL);
    // The cast comes before the subtraction because unsigned arithmetic would wrap for remainders
    // below 25. For n = 1 the remainder is 7, so p is -18 and the delay 820 ms.
    const std::int64_t p = static_cast<std::int64_t>(mixed % 50) - 25;
    const std::int64_t h = 1'000'000'000;  // 1000 ms in ns
    EXPECT_EQ(backoff_delay_at(j, 0, n).count(), h + h * p / 100);
  }
  EXPECT_EQ(backoff_delay_at(j, 0, std::nullopt), milliseconds(750));  // a clock before the epoch
  for (int i = 0; i < 20; ++i) {
    auto d = backoff_delay(j, 0);
    EXPECT_GE(d, milliseconds(750));
    // The largest p is 24, not 25, so the upper bound is 1240 ms.
    EXPECT_LE(d, milliseconds(1240));
  }
}

TEST(Backoff, CappedBackoffSaturates) {
  RetryConfig huge{3, ~std::uint64_t{0} / 2, ~std::uint64_t{0}, true, false};
  EXPECT_EQ(capped_backoff_ms(huge, 0), ~std::uint64_t{0} / 2);
  // 2^63 - 1 doubles to 2^64 - 2, which still fits; the next doubling would overflow and must stop
  // at the maximum.
  EXPECT_EQ(capped_backoff_ms(huge, 1), ~std::uint64_t{0} - 1);
  EXPECT_EQ(capped_backoff_ms(huge, 2), ~std::uint64_t{0});
  EXPECT_EQ(saturating_millis(~std::uint64_t{0}), rt::Duration::max());
}

}  // namespace
}  // namespace vornex::core
