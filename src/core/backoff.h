// The pause between two attempts: exponential back-off with a cap, shared by the workflow engine's
// sub-workflow retries and the model-call retry layer.
#pragma once

#include <cstdint>
#include <optional>

#include "core/retry_config.h"
#include "runtime/time.h"

namespace vornex::core {

/// `initial_delay_ms` × 2^attempt in milliseconds, saturating at the largest 64-bit value (the factor is
/// taken as that value from attempt 64 on), then capped at `max_delay_ms`.
std::uint64_t capped_backoff_ms(const RetryConfig& config, std::uint32_t attempt);

/// The pause of a sub-workflow step after attempt `attempt` (counted from 0) failed: the capped back-off, and
/// with `jitter` moved to between 75 % and 124 % of that by the wall clock.
rt::Duration backoff_delay(const RetryConfig& config, std::uint32_t attempt);

/// The same with the wall clock given as nanoseconds since the Unix epoch (none: before the epoch).
rt::Duration backoff_delay_at(const RetryConfig& config, std::uint32_t attempt,
                              std::optional<unsigned __int128> epoch_nanos);

/// `ms` milliseconds as a duration, saturating at the longest duration.
rt::Duration saturating_millis(std::uint64_t ms);

}  // namespace vornex::core
