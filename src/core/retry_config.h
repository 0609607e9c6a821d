// The retry configuration that a run context carries per scope; sub-workflow steps and model calls retry with it.
#pragma once

#include <cstdint>

namespace vornex::core {

/// Retry settings of one scope (provider, pipeline, workflow, step): the workflow engine retries sub-workflow
/// steps with it and the model-call retry layer retries model calls with it.
struct RetryConfig {
  std::uint32_t max_retries = 3;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  bool honor_retry_after = true;
  bool jitter = true;
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

}  // namespace vornex::core
