// The runtime of the blocking model wrappers: a second runtime, made on the first blocking call and kept for
// the life of the process, for callers that have no event loop.
#pragma once

#include <expected>
#include <string>

#include "runtime/runtime.h"

namespace vornex::middleware {

/// The blocking runtime (threads named "vornex-blocking"), created now if this is the first call. A failure to
/// start it is returned as text and leaves nothing behind; the next call tries again.
std::expected<rt::Runtime*, std::string> blocking_runtime();

/// The refusal of a blocking call on a thread that already drives asynchronous tasks.
inline constexpr const char* kBlockingInsideRuntime =
    "cannot block this thread: it drives asynchronous tasks (a runtime cannot be started from within a runtime)";

/// Runs `op` to completion for the calling thread on the blocking runtime. Refused, without waiting, on a thread
/// of any runtime (a worker, a blocking-pool thread, or a thread already inside a blocking call), where waiting
/// could stall the very tasks the operation needs.
template <typename T>
std::expected<T, std::string> run_blocking(rt::awaitable<T> op) {
  if (rt::Runtime::current() != nullptr) return std::unexpected(std::string(kBlockingInsideRuntime));
  auto runtime = blocking_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return (*runtime)->block_on(std::move(op));
}

}  // namespace vornex::middleware
