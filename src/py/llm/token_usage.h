// `TokenUsage` and `RetryConfig`: the small LLM value classes the workflow classes take and return.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "core/token_usage.h"
#include "core/retry_config.h"
#include "py/class_glue.h"

namespace vornex::py {

/// Immutable: every read copies a count out.
struct PyTokenUsage {
  core::TokenUsage value;
};

/// Read and written field by field; holders copy the five values in and out.
struct PyRetryConfig : Borrowable {
  core::RetryConfig value;
};

template <>
struct PyClass<PyTokenUsage> {
  static constexpr const char* name = "TokenUsage";
  static constexpr const char* doc =
      "TokenUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, reasoning_tokens=0, "
      "cached_input_tokens=0, audio_input_tokens=0, audio_output_tokens=0)\n--\n\n"
      "Token usage statistics for a completion request.\n\n"
      "Example::\n\n"
      "    usage = response.usage\n"
      "    if usage is not None:\n"
      "        print(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens)\n";
  static void declare(nb::class_<PyTokenUsage>& cls);
};

template <>
struct PyClass<PyRetryConfig> {
  static constexpr const char* name = "RetryConfig";
  static constexpr const char* doc =
      "RetryConfig(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True, "
      "jitter=True)\n--\n\n"
      "Create a new RetryConfig.\n\n"
      "max_retries: Maximum retry attempts (default: 3).\n"
      "initial_delay_ms: Delay before first retry (default: 1000).\n"
      "max_delay_ms: Maximum backoff delay (default: 30000).\n"
      "honor_retry_after: Honor server retry_after (default: True).\n"
      "jitter: Add random jitter (default: True).";
  static void declare(nb::class_<PyRetryConfig>& cls);
};

/// A new `TokenUsage` object holding a copy of the counts.
nb::object token_usage_to_py(const core::TokenUsage& usage);
/// The counts of a `TokenUsage` argument (subclasses included), or the argument error naming `arg`.
core::TokenUsage token_usage_arg(nb::handle value, const char* arg);
/// A shared copy of a `RetryConfig` argument's values; none for None; the argument error naming `arg` otherwise.
std::shared_ptr<const core::RetryConfig> retry_config_arg(nb::handle value, const char* arg);

}  // namespace vornex::py
