// Helpers shared by the runtime tests: a small runtime and a guard that reports its destruction.
#pragma once

#include "runtime/rt.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace vornex::rt::testing {

using namespace std::chrono_literals;

/// A runtime of four workers, the size the tests are written for.
inline RuntimeOptions small_runtime(std::size_t workers = 4) {
  RuntimeOptions o;
  o.worker_threads = workers;
  return o;
}

/// Sets its flag when destroyed: shows that a cancelled task unwound through its guards.
struct Guard {
  std::shared_ptr<std::atomic<bool>> ran;
  ~Guard() {
    if (ran) ran->store(true);
  }
};

/// Waits (in real time, up to five seconds) until `pred` holds.
template <typename Pred>
awaitable<bool> eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) co_return true;
    co_await sleep_for(1ms);
  }
  co_return pred();
}

/// A task that never finishes unless cancelled.
inline awaitable<void> park_forever() {
  auto [tx, rx] = channel<int>();
  (void)co_await rx.recv();
}

}  // namespace vornex::rt::testing
