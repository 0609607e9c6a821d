// An engine operation run for a Python method: a task that owns its receiver and arguments and
// wraps a success in the method's Python class.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "llm/error.h"
#include "runtime/waiter.h"

namespace vornex::py {

/// `Op` of `engine` on `args`, its success wrapped as `Py`.
template <auto Op, class Py, class Engine, class... Args>
rt::awaitable<std::expected<Py, llm::VornexError>> engine_call(std::shared_ptr<Engine> engine,
                                                               Args... args) {
  auto r = co_await ((*engine).*Op)(std::move(args)...);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Py{std::move(*r)};
}

}  // namespace vornex::py
