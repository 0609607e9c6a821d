// Running a coroutine inside a span: the span is the task's current one on every resumption of
// the body, so events logged by the body carry its context and spans opened there are its children.
#pragma once

#include <memory>
#include <utility>

#include "runtime/log.h"
#include "runtime/task_local.h"

namespace vornex::rt {

namespace detail {
extern const TaskLocal<std::shared_ptr<const log::detail::SpanState>> current_span;
}  // namespace detail

/// `body` run with `span` as the current span of the calling task; an empty span adds nothing.
template <typename T>
awaitable<T> in_span(log::Span span, awaitable<T> body) {
  if (!span) return body;
  return detail::current_span.scope(std::shared_ptr<const log::detail::SpanState>(span.state()), std::move(body));
}

}  // namespace vornex::rt
