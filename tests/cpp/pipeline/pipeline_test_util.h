// Helpers for the pipeline tests: workflows made from native steps, stages, and runs driven to
// their end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/event_types.h"
#include "engine/handler.h"
#include "pipeline/pipeline.h"
#include "runtime/rt.h"
#include "support/global_log_capture.h"

namespace vornex::pipeline::testing {

using namespace std::chrono_literals;
using engine::EventPtr;
using engine::Result;
using engine::StepOutput;
using json::Value;

// Blocks the caller until `op` has finished and returns its value, so that a plain TEST body,
// which cannot co_await, can use the asynchronous interface.
template <typename T>
T run(rt::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

/// A workflow of one step that answers its start event's data with `f(data)`, after `delay` on the
/// runtime clock.
inline std::shared_ptr<const engine::Workflow> workflow(std::function<Value(const Value&)> f,
                                                        rt::Duration delay = rt::Duration::zero(),
                                                        std::vector<core::UsageEvent> usage = {}) {
  std::vector<std::string_view> accepts{core::StartEvent::kTypeId};
  // The lambda is a coroutine that reads `f`, `delay` and `usage` from its closure, not from its
  // own frame, so the registration has to outlive a step that is still running.
  auto step = engine::StepRegistration::create(
      "step", accepts, {},
      [f, delay, usage](EventPtr ev, core::Context) -> rt::awaitable<Result<StepOutput>> {
        if (delay > rt::Duration::zero()) co_await rt::sleep_for(delay);
        // Usage is recorded from inside the step, before it answers, so that it belongs to the run
        // being measured.
        for (const auto& u : usage) EXPECT_TRUE(engine::record_usage(u));
        // No null check is needed because the step accepts the start event's type alone. `data`
        // points into the event, which the coroutine holds as a parameter.
        const Value& data = ev->as<core::StartEvent>()->data;
        co_return StepOutput::single(std::make_unique<core::StopEvent>(f(data)));
      });
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(step.has_value());
  auto wf = std::move(engine::WorkflowBuilder("wf").step(std::move(*step))).build();
  EXPECT_TRUE(wf.has_value());
  return std::make_shared<const engine::Workflow>(std::move(*wf));
}

/// A workflow whose step fails with `message`.
inline std::shared_ptr<const engine::Workflow> failing(std::string message,
                                                       rt::Duration delay = rt::Duration::zero()) {
  std::vector<std::string_view> accepts{core::StartEvent::kTypeId};
  auto step = engine::StepRegistration::create(
      "step", accepts, {},
      [message, delay](EventPtr, core::Context) -> rt::awaitable<Result<StepOutput>> {
        if (delay > rt::Duration::zero()) co_await rt::sleep_for(delay);
        // The engine and the pipeline each wrap this text: "boom" in stage "s" is reported as
        // "stage 's' failed: step 'step' failed: boom".
        co_return std::unexpected(core::WorkflowError::Other{core::BoxedError(message)});
      });
  auto wf = std::move(engine::WorkflowBuilder("wf").step(std::move(*step))).build();
  return std::make_shared<const engine::Workflow>(std::move(*wf));
}

// Input that is not a number gives 1, so a run started with the default empty object still has a
// countable result.
inline Value plus_one(const Value& v) {
  return v.is_number() ? Value(v.get<std::int64_t>() + 1) : Value(1);
}

// With neither a condition nor an input mapper the stage runs unconditionally and takes the
// default input. Tests that need either one set the field afterwards.
inline Stage stage(std::string name, std::shared_ptr<const engine::Workflow> wf) {
  return Stage{std::move(name), std::move(wf), nullptr, nullptr};
}

// Time-outs, persist callbacks and the retry configuration keep their defaults, and a test sets
// what it needs on the returned value.
inline Pipeline pipeline_of(std::string name, std::vector<StageKind> stages) {
  Pipeline p;
  p.name = std::move(name);
  p.stages = std::move(stages);
  return p;
}

/// A condition answering `answer` (or failing with `failure`).
inline std::shared_ptr<const StageCondition> condition(
    std::function<std::expected<bool, std::string>(const PipelineState&)> f) {
  // `f` is called without a suspension in between, and `s` is a parameter of the coroutine, so the
  // state stays alive for the whole call.
  return std::make_shared<const StageCondition>(
      [f](StatePtr s) -> rt::awaitable<std::expected<bool, std::string>> { co_return f(*s); });
}

// The value `f` returns replaces the stage's default input, and an error string fails the stage
// with that text.
inline std::shared_ptr<const InputMapper> mapper(
    std::function<std::expected<Value, std::string>(const PipelineState&)> f) {
  return std::make_shared<const InputMapper>(
      [f](StatePtr s) -> rt::awaitable<std::expected<Value, std::string>> { co_return f(*s); });
}

/// Starts a fresh run with `input` and waits for its outcome.
inline RunOutcome run_to_end(Pipeline p, Value input = Value::object()) {
  // Pipeline and input go in as parameters, which the coroutine frame owns, so they do not depend
  // on the closure's lifetime.
  return run([](Pipeline p, Value input) -> rt::awaitable<RunOutcome> {
    StartPoint from;
    from.input = std::move(input);
    PipelineHandler h =
        start(std::move(p), std::move(from), std::make_shared<core::SessionRefRegistry>());
    co_return co_await std::move(h).result();
  }(std::move(p), std::move(input)));
}

// A success reads "ok", so comparing with an expected error text also catches a run that should
// have failed but did not.
inline std::string outcome_text(const RunOutcome& r) {
  return r ? "ok" : r.error().message();
}

/// Reads a pipeline stream until it closes.
inline rt::awaitable<std::vector<PipelineEvent>> drain(PipelineEventStream stream) {
  std::vector<PipelineEvent> out;
  for (;;) {
    auto next = co_await stream.recv();
    if (next) {
      out.push_back(std::move(*next));
    } else if (next.error().closed()) {
      // A closed stream is the one way out. Any other receive error is passed over and the next
      // event awaited, so the list can have gaps.
      co_return out;
    }
  }
}

using LogCapture = ::vornex::testing::GlobalLogCapture;

}  // namespace vornex::pipeline::testing
