// Helpers for the engine tests: native steps made from lambdas, event makers, stream readers and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_types.h"
#include "engine/engine.h"
#include "runtime/log.h"
#include "runtime/rt.h"
#include "support/global_log_capture.h"

namespace vornex::engine::testing {

using namespace std::chrono_literals;
using json::Value;

/// Runs an asynchronous operation to completion for the test's thread.
template <typename T>
T run(rt::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

/// A native step from a coroutine-returning callable.
inline StepRegistration make_step(std::string name, std::initializer_list<std::string_view> accepts, StepHandlerFn fn,
                                  std::size_t max_concurrency = 0, std::optional<Duration> timeout = std::nullopt) {
  std::vector<std::string_view> acc(accepts);
  auto r = StepRegistration::create(std::move(name), acc, {}, std::move(fn), max_concurrency, timeout);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

inline EventPtr dyn(std::string type, Value data = Value::object()) {
  return std::make_unique<core::DynamicEvent>(std::move(type), std::move(data));
}
inline EventPtr stop(Value result) { return std::make_unique<core::StopEvent>(std::move(result)); }

/// A step body that maps the event synchronously to one output event (or none).
inline StepHandlerFn emit_fn(std::function<EventPtr(const AnyEvent&)> f) {
  return [f = std::move(f)](EventPtr ev, Context) -> rt::awaitable<Result<StepOutput>> {
    EventPtr out = f(*ev);
    co_return out ? StepOutput::single(std::move(out)) : StepOutput::none();
  };
}

/// A step body that fails with `message`.
inline StepHandlerFn fail_fn(std::string message) {
  return [message](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    co_return std::unexpected(WorkflowError::Other{core::BoxedError(message)});
  };
}

/// A step body that sleeps on the runtime clock, then emits `out`'s event.
inline StepHandlerFn sleep_then(Duration d, std::function<EventPtr()> out) {
  return [d, out = std::move(out)](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    co_await rt::sleep_for(d);
    co_return StepOutput::single(out());
  };
}

/// A step body that waits until cancelled, setting `*cancelled` when it unwinds.
inline StepHandlerFn park_fn(std::shared_ptr<std::atomic<bool>> cancelled) {
  return [cancelled](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    struct Flag {
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() { f->store(true); }
    } flag{cancelled};
    auto [tx, rx] = rt::channel<int>();
    (void)co_await rx.recv();
    co_return StepOutput::none();
  };
}

inline Workflow build(WorkflowBuilder b) {
  auto wf = std::move(b).build();
  EXPECT_TRUE(wf.has_value());
  return std::move(*wf);
}

/// Starts a run and waits for its result.
inline Result<WorkflowResult> run_to_end(const Workflow& wf, Value input = Value::object()) {
  return run([](Workflow wf, Value input) -> rt::awaitable<Result<WorkflowResult>> {
    auto h = co_await wf.run(std::move(input));
    if (!h) co_return std::unexpected(std::move(h.error()));
    co_return co_await std::move(*h).result();
  }(wf, std::move(input)));
}

/// The message of a run's error, or "ok".
inline std::string outcome_text(const Result<WorkflowResult>& r) { return r ? "ok" : r.error().message(); }

/// The stop event's result of a successful run.
inline Value stop_result(const Result<WorkflowResult>& r) {
  EXPECT_TRUE(r.has_value()) << outcome_text(r);
  if (!r) return nullptr;
  const auto* s = r->event->as<core::StopEvent>();
  EXPECT_NE(s, nullptr);
  return s ? s->result : Value(nullptr);
}

/// Reads a stream up to and including its end marker.
inline rt::awaitable<std::vector<std::shared_ptr<const AnyEvent>>> drain(EventStream stream) {
  std::vector<std::shared_ptr<const AnyEvent>> out;
  for (;;) {
    auto next = co_await stream.recv();
    if (!next) {
      if (next.error().closed()) break;
      continue;
    }
    out.push_back(*next);
    if (out.back()->event_type() == core::kStreamEndType) break;
  }
  co_return out;
}

/// Log lines written under the engine's target since the last `take`.
using LogCapture = ::vornex::testing::GlobalLogCapture;

}  // namespace vornex::engine::testing
