// The pause between two attempts of a sub-workflow step: exponential back-off with optional clock jitter.
#pragma once

#include <cstdint>
#include <optional>

#include "core/retry_config.h"
#include "runtime/time.h"

namespace vornex::engine {

/// The pause after attempt `attempt` (counted from 0) failed: `initial_delay_ms` × 2^attempt, capped at
/// `max_delay_ms`, and with `jitter` moved to between 75 % and 124 % of that by the wall clock.
rt::Duration backoff_delay(const core::RetryConfig& config, std::uint32_t attempt);

/// The same with the wall clock given as nanoseconds since the Unix epoch (none: before the epoch).
rt::Duration backoff_delay_at(const core::RetryConfig& config, std::uint32_t attempt,
                              std::optional<unsigned __int128> epoch_nanos);

}  // namespace vornex::engine
