// The usage recorder current on a task, kept apart from the handler so that code which only passes
// a recorder along needs no more than this.
#pragma once

#include <memory>

#include "runtime/task_local.h"

namespace vornex::engine {

class UsageRecorder;

namespace detail {
extern const rt::TaskLocal<std::shared_ptr<UsageRecorder>> current_usage;
}

/// Runs `body` with `recorder` current on its task (see current_usage_recorder); a null recorder
/// changes nothing.
template <typename T>
rt::awaitable<T> with_usage_recorder(std::shared_ptr<UsageRecorder> recorder,
                                     rt::awaitable<T> body) {
  if (!recorder) co_return co_await std::move(body);
  co_return co_await detail::current_usage.scope(std::move(recorder), std::move(body));
}

/// The usage recorder current on the calling task (a step's: its run's; a model call's: that
/// call's), or null.
std::shared_ptr<UsageRecorder> current_usage_recorder();

}  // namespace vornex::engine
