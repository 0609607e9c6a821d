// Exponential back-off with saturation; the engine's clock-jittered pause.
#include "core/backoff.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vornex::core {

namespace {
// Computes retry pauses that double with each attempt, up to a configured cap, and can be jittered
// by the clock. Products are formed in 128 bits and clamped on the way back, so large settings
// saturate and do not wrap. backoff_delay reads the clock and backoff_delay_at does the
// arithmetic, which makes the result repeatable for a given time.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

rt::Duration clamp_nanos(unsigned __int128 ns) {
  const auto max = static_cast<unsigned __int128>(rt::Duration::max().count());
  return rt::Duration(static_cast<rt::Duration::rep>(ns > max ? max : ns));
}
}  // namespace

std::uint64_t capped_backoff_ms(const RetryConfig& config, std::uint32_t attempt) {
  // Shifting a 64-bit value by 64 or more is undefined, so such attempts take the largest factor.
  // With a 500 ms initial delay, attempt 3 gives 500 * 8 = 4000 ms before the cap.
  const std::uint64_t factor = attempt >= 64 ? kU64Max : (std::uint64_t{1} << attempt);
  const unsigned __int128 wide = static_cast<unsigned __int128>(config.initial_delay_ms) * factor;
  const std::uint64_t exponential = wide > kU64Max ? kU64Max : static_cast<std::uint64_t>(wide);
  return std::min(exponential, config.max_delay_ms);
}

rt::Duration saturating_millis(std::uint64_t ms) {
  return clamp_nanos(static_cast<unsigned __int128>(ms) * 1'000'000u);
}

rt::Duration backoff_delay_at(const RetryConfig& config, std::uint32_t attempt,
                              std::optional<unsigned __int128> epoch_nanos) {
  const unsigned __int128 ns_wide = static_cast<unsigned __int128>(capped_backoff_ms(config, attempt)) * 1'000'000u;
  if (!config.jitter) return clamp_nanos(ns_wide);

  const std::uint64_t h = ns_wide > kU64Max ? kU64Max : static_cast<std::uint64_t>(ns_wide);
  // Used as it stands when no clock value is given: a quarter off the delay.
  std::int64_t p = -25;
  if (epoch_nanos) {
    // The product wraps modulo 2^128 by unsigned arithmetic.
    const unsigned __int128 mixed = *epoch_nanos * static_cast<unsigned __int128>(2862933555777941757ULL);
    // Ranges from -25 to 24 percent. A remainder of 10 gives -15, turning 1000 ms into 850 ms. The
    // cap was applied earlier, so a positive shift can exceed max_delay_ms.
    p = static_cast<std::int64_t>(mixed % 50) - 25;
  }
  const __int128 shift = static_cast<__int128>(h) * p / 100;  // signed, truncated toward zero
  __int128 total = static_cast<__int128>(h) + shift;
  if (total < 0) total = 0;
  if (total > static_cast<__int128>(kU64Max)) total = kU64Max;
  return clamp_nanos(static_cast<unsigned __int128>(total));
}

rt::Duration backoff_delay(const RetryConfig& config, std::uint32_t attempt) {
  std::optional<unsigned __int128> nanos;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch leaves `nanos` empty, since a negative count would turn into a
  // huge unsigned one.
  if (since_epoch >= std::chrono::system_clock::duration::zero())
    nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return backoff_delay_at(config, attempt, nanos);
}

}  // namespace vornex::core
