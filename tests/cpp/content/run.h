// Running content-store operations on the shared runtime from a test, with a limit.
#pragma once

#include <chrono>
#include <stdexcept>

#include "runtime/rt.h"

namespace vornex::content::testing {

template <typename T>
T run(rt::awaitable<T> op, rt::Duration limit = std::chrono::seconds(30)) {
  auto out = rt::shared_runtime().block_on(rt::timeout(limit, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace vornex::content::testing
