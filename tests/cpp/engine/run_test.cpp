// Runs from start to stop: routing, stop-event forms, error texts, cancellation, limits and published notices.
#include "engine_test_util.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Runs whole workflows from start to finish and compares what comes out: the stop value, the error
// text or the published event stream. run_to_end serves where only the outcome counts; stream_of
// also takes the stream, which it must do before awaiting the result, and turns it into text lines
// through describe, with the outcome as the last line. Tests with long waits or time-outs create a
// VirtualTime first, so hours of sleeping pass without real waiting. The counters and flags that
// steps report through are atomic because executions can overlap.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

// An event of a type of its own whose JSON form the stop rule reads.
struct CustomEvent final : core::EventBase<CustomEvent> {
  // A view, not a copy: the text passed in has to outlive the event. The cases below pass a
  // constant type id.
  std::string_view type;
  Value form;
  CustomEvent(std::string_view t, Value f) : type(t), form(std::move(f)) {}
  std::string debug() const override { return "CustomEvent"; }
  std::string_view event_type() const override { return type; }
  Value to_json() const override { return form; }
};

TEST(Run, StartToStopCarriesInputAndRunMetadata) {
  auto wf = build(std::move(WorkflowBuilder("greeter").step(make_step(
      "greet", {kStart}, [](EventPtr ev, Context ctx) -> rt::awaitable<Result<StepOutput>> {
        const auto& start = *ev->as<core::StartEvent>();
        auto meta = co_await ctx.metadata_snapshot();
        co_return StepOutput::single(stop(Value{{"name", start.data["name"]},
                                                {"run_id", meta["run_id"]},
                                                {"workflow_name", meta["workflow_name"]}}));
      }))));
  auto first = stop_result(run_to_end(wf, Value{{"name", "Ada"}}));
  auto second = stop_result(run_to_end(wf, Value{{"name", "Bo"}}));
  EXPECT_EQ(first["name"], "Ada");
  EXPECT_EQ(first["workflow_name"], "greeter");
  const auto id = first["run_id"].get<std::string>();
  // The text form of a UUID has 32 hex digits and 4 dashes, 36 characters. Index 14 is the first
  // digit of the third group (8 + 1 + 4 + 1), which holds the version, here 4 for a random one.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(first["run_id"], second["run_id"]);  // each run has its own id and context
  // An empty input object stays an empty object.
  auto empty = build(std::move(WorkflowBuilder("e").step(
      make_step("s", {kStart}, emit_fn([](const AnyEvent& e) { return stop(e.as<core::StartEvent>()->data); })))));
  EXPECT_EQ(stop_result(run_to_end(empty)), Value::object());
}

TEST(Run, EveryFormOfStopEventEndsTheRun) {
  struct Case {
    const char* name;
    std::function<EventPtr()> make;
    Value expected;
  };
  // An object's result member is taken, so {"result": 5} gives 5; a one-element array is
  // unwrapped, so [6] gives 6; other data is passed on whole, as with 5 or {"value": 5}. Events of
  // another class go through their JSON form: {"result": 7, "x": 1} gives 7 and drops x.
  const std::vector<Case> cases = {
      {"stop event", [] { return stop(Value(3)); }, Value(3)},
      {"dynamic with result", [] { return dyn("vornex::StopEvent", Value{{"result", 5}}); }, Value(5)},
      {"dynamic one-element array", [] { return dyn("vornex::StopEvent", Value::array({6})); }, Value(6)},
      {"dynamic without result", [] { return dyn("vornex::StopEvent", Value{{"value", 5}}); }, Value{{"value", 5}}},
      {"dynamic plain number", [] { return dyn("vornex::StopEvent", Value(5)); }, Value(5)},
      {"other with result member",
       [] { return std::make_unique<CustomEvent>(core::StopEvent::kTypeId, Value{{"result", 7}, {"x", 1}}); },
       Value(7)},
      {"other without result member",
       [] { return std::make_unique<CustomEvent>(core::StopEvent::kTypeId, Value{{"y", 1}}); }, Value{{"y", 1}}},
  };
  for (const auto& c : cases) {
    auto wf = build(std::move(WorkflowBuilder("w").step(
        make_step("s", {kStart}, emit_fn([&](const AnyEvent&) { return c.make(); })))));
    auto r = run_to_end(wf);
    EXPECT_EQ(stop_result(r), c.expected) << c.name;
    if (r) {
      // Whatever class the step emitted, the finished run hands out a typed StopEvent.
      EXPECT_NE(r->event->as<core::StopEvent>(), nullptr) << c.name;
    }
  }
}

TEST(Run, FailuresEndTheRunWithTheirExactTexts) {
  rt::VirtualTime vt;
  // The 300s default is longer than the step time-out and the sleep used without an explicit run
  // time-out, so in those cases the step's own failure ends the run first.
  auto wf_with = [](StepRegistration step, std::optional<Duration> timeout = std::chrono::seconds(300)) {
    return build(std::move(WorkflowBuilder("w").step(std::move(step)).timeout(timeout)));
  };
  struct Case {
    const char* name;
    Workflow wf;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no handler", wf_with(make_step("s", {kStart}, emit_fn([](const AnyEvent&) { return dyn("Orphan"); }))),
                   "no handler for event type: Orphan"});
  cases.push_back({"failing step", wf_with(make_step("fetch", {kStart}, fail_fn("boom"))), "step 'fetch' failed: boom"});
  cases.push_back({"step time-out",
                   wf_with(make_step("fetch", {kStart}, sleep_then(10s, [] { return stop(1); }), 0, 5000ms)),
                   "step 'fetch' timed out after 5000ms"});
  // A zero run time-out wins even against a step that would stop at once. This and the next cases
  // also show how the duration is written: 0ns, 30s, 1.5s for 1500ms, and 250ms.
  cases.push_back({"run time-out of zero", wf_with(make_step("s", {kStart}, emit_fn([](const AnyEvent&) { return stop(1); })), 0s),
                   "workflow timed out after 0ns"});
  cases.push_back({"run time-out 30s", wf_with(make_step("s", {kStart}, sleep_then(1h, [] { return stop(1); })), 30s),
                   "workflow timed out after 30s"});
  cases.push_back({"run time-out 1.5s", wf_with(make_step("s", {kStart}, sleep_then(1h, [] { return stop(1); })), 1500ms),
                   "workflow timed out after 1.5s"});
  cases.push_back({"run time-out 250ms", wf_with(make_step("s", {kStart}, sleep_then(1h, [] { return stop(1); })), 250ms),
                   "workflow timed out after 250ms"});
  cases.push_back({"throwing step",
                   wf_with(make_step("t", {kStart},
                                     [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                                       throw std::runtime_error("bad input");
                                       // Never reached, but the co_return makes the lambda a
                                       // coroutine, so the exception is thrown while the body runs
                                       // and not at the call. The exception's text then takes the
                                       // place of a returned error's message.
                                       co_return StepOutput::none();
                                     })),
                   "step 't' failed: bad input"});
  cases.push_back({"throwing step with a time-out",
                   wf_with(make_step("t", {kStart},
                                     [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                                       throw std::runtime_error("bad input");
                                       co_return StepOutput::none();
                                     },
                                     0, 5000ms)),
                   "step 't' failed: bad input"});
  // A handler that throws while it is called, before any coroutine exists.
  auto throws_at_call = [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    // Without a co_ keyword this is a plain function, so the exception leaves the call itself
    // before there is anything to await. The run must still report it as the failure of that step.
    throw std::runtime_error("bad call");
  };
  cases.push_back({"step throwing at its call", wf_with(make_step("c", {kStart}, throws_at_call)),
                   "step 'c' failed: bad call"});
  cases.push_back({"step with a time-out throwing at its call",
                   wf_with(make_step("c", {kStart}, throws_at_call, 0, 5000ms)), "step 'c' failed: bad call"});
  for (const auto& c : cases) EXPECT_EQ(outcome_text(run_to_end(c.wf)), c.expected) << c.name;

  // Validation happens in build, so a workflow without steps yields an error before there is
  // anything to run.
  auto empty = WorkflowBuilder("w").build();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "workflow validation failed: workflow must have at least one step");
}

TEST(Run, StepTimeoutOfZeroLetsAnImmediateStepFinish) {
  // Unlike a run time-out of zero, which fails even an immediate step, a step time-out of zero
  // still accepts a body that finishes without waiting.
  auto wf = build(std::move(WorkflowBuilder("w").step(
      make_step("s", {kStart}, emit_fn([](const AnyEvent&) { return stop(1); }), 0, Duration::zero()))));
  EXPECT_EQ(stop_result(run_to_end(wf)), Value(1));
}

TEST(Run, WorkflowWithoutTimeoutDoesNotTimeOut) {
  rt::VirtualTime vt;
  auto wf = build(std::move(WorkflowBuilder("w")
                                .step(make_step("s", {kStart}, sleep_then(24h * 365, [] { return stop(1); })))
                                .timeout(std::nullopt)));
  EXPECT_EQ(stop_result(run_to_end(wf)), Value(1));
}

TEST(Run, StopWhileSlowStepRunsEndsTheRunAndCancelsTheStep) {
  rt::VirtualTime vt;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<int>>(0);
  // Start fans out into A, which parks its step for good, and B, whose step stops the run after
  // 1s. The result can therefore only come from the stopper while the slow step is still waiting.
  auto wf = build(std::move(
      WorkflowBuilder("w")
          .step(make_step("fan", {kStart},
                          [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                            std::vector<EventPtr> out;
                            out.push_back(dyn("A"));
                            out.push_back(dyn("B"));
                            co_return StepOutput::multiple(std::move(out));
                          }))
          .step(make_step("slow", {"A"}, park_fn(cancelled)))
          .step(make_step("stopper", {"B"}, sleep_then(1s, [] { return stop("done"); })))
          .step(make_step("never", {"Late"}, emit_fn([late](const AnyEvent&) {
                            late->fetch_add(1);
                            return nullptr;
                          })))));
  EXPECT_EQ(stop_result(run_to_end(wf)), Value("done"));
  run([](auto cancelled) -> rt::awaitable<void> {
    // The result may arrive before the parked step has unwound, so its flag is polled, at most
    // 1000 times with 1ms between.
    for (int i = 0; i < 1000 && !cancelled->load(); ++i) co_await rt::sleep_for(1ms);
  }(cancelled));
  EXPECT_TRUE(cancelled->load());
  EXPECT_EQ(late->load(), 0);
}

// A stop routed right behind many events ends the run while their steps are still starting. Those executions
// use what the run shares with them (their lifecycle notices among it), which must outlive the loop. A race, so
// repeated; a stale read shows under the sanitizers.
TEST(Run, StopWhileManyStepsStartLeavesThemWhatTheyUse) {
  auto wf = build(std::move(WorkflowBuilder("w")
                                .step(make_step("fan", {kStart},
                                                [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                                                  std::vector<EventPtr> out;
                                                  for (int i = 0; i < 64; ++i) out.push_back(dyn("Go"));
                                                  out.push_back(stop("done"));
                                                  co_return StepOutput::multiple(std::move(out));
                                                }))
                                .step(make_step("go", {"Go"}, emit_fn([](const AnyEvent&) { return nullptr; })))
                                .auto_publish_events(true)));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(stop_result(run_to_end(wf)), Value("done"));
}

TEST(Run, RoutingFollowsAcceptedTypesAndQueueOrder) {
  // Slot 0 counts the step both, slot 1 twice and slot 2 none. Shared ownership keeps the slots
  // alive for as long as a step holds them.
  auto counts = std::make_shared<std::array<std::atomic<int>, 3>>();
  auto wf = build(std::move(
      WorkflowBuilder("w")
          .step(make_step("multi", {kStart},
                          [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                            std::vector<EventPtr> out;
                            // The T events come first and U last, so when U is routed the three T
                            // events have already been recorded.
                            for (int i = 1; i <= 3; ++i) out.push_back(dyn("T", Value{{"i", i}}));
                            out.push_back(dyn("U"));
                            co_return StepOutput::multiple(std::move(out));
                          }))
          // Accepts two types: runs for each of the four events.
          .step(make_step("both", {"T", "U"}, emit_fn([counts](const AnyEvent&) {
                            (*counts)[0]++;
                            return nullptr;
                          })))
          // Lists U twice: runs twice for the one U.
          .step(make_step("twice", {"U", "U"}, emit_fn([counts](const AnyEvent&) {
                            (*counts)[1]++;
                            return nullptr;
                          })))
          .step(make_step("none", {}, emit_fn([counts](const AnyEvent&) {
                            (*counts)[2]++;
                            return nullptr;
                          })))
          .step(make_step("last", {"U"},
                          [](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
                            // Events are recorded in routing order before their steps start.
                            auto collected = co_await ctx.collected_events_snapshot();
                            co_await rt::sleep_for(50ms);  // lets the other executions of U finish first
                            co_return StepOutput::single(stop(Value(collected["T"])));
                          }))));
  auto result = stop_result(run_to_end(wf));
  EXPECT_EQ(result, Value::parse(R"([{"i":1},{"i":2},{"i":3}])"));
  // Three T events and one U make four; two listings of U for one event make two; no accepted type
  // makes none.
  EXPECT_EQ((*counts)[0].load(), 4);
  EXPECT_EQ((*counts)[1].load(), 2);
  EXPECT_EQ((*counts)[2].load(), 0);
}

// Tracks how many executions run at once.
struct Gauge {
  std::atomic<int> active{0}, peak{0}, total{0};
  // The body keeps a plain pointer to the gauge, so the gauge has to outlive every execution of
  // the step.
  StepHandlerFn body(Duration d) {
    return [this, d](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
      int now = ++active;
      int seen = peak.load();
      // Raises the peak and never lowers it. With now = 2 and seen = 1 the exchange stores 2; if
      // another execution stored 3 first, the exchange fails, seen becomes 3 and the loop ends
      // with 3 kept.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Sleeping while counted as active is what makes executions overlap, so a missing limit
      // would show in the peak.
      co_await rt::sleep_for(d);
      --active;
      ++total;
      co_return StepOutput::none();
    };
  }
};

TEST(Run, ConcurrencyLimitHoldsAcrossConcurrentRuns) {
  rt::VirtualTime vt;
  for (std::size_t limit : {1u, 2u}) {
    Gauge gauge;
    auto done = std::make_shared<std::atomic<int>>(0);
    // Each run queues four executions of 10ms, eight in all. They take about 80ms at limit 1 and
    // 40ms at limit 2, well before the finish step stops its run at 1s.
    auto wf = build(std::move(
        WorkflowBuilder("w")
            .step(make_step("fan", {kStart},
                            [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                              std::vector<EventPtr> out;
                              for (int i = 0; i < 4; ++i) out.push_back(dyn("Work"));
                              co_return StepOutput::multiple(std::move(out));
                            }))
            .step(make_step("limited", {"Work"}, gauge.body(10ms), limit))
            .step(make_step("finish", {kStart}, sleep_then(1s, [] { return stop(1); })))));
    auto both = run([](Workflow wf) -> rt::awaitable<std::pair<std::string, std::string>> {
      auto a = co_await wf.run(Value::object());
      // Started before the first result is awaited, so the two runs overlap and compete for the
      // limit of the one workflow they share.
      auto b = co_await wf.run(Value::object());
      auto ra = co_await std::move(*a).result();
      auto rb = co_await std::move(*b).result();
      co_return std::pair{outcome_text(ra), outcome_text(rb)};
    }(wf));
    EXPECT_EQ(both.first, "ok");
    EXPECT_EQ(both.second, "ok");
    EXPECT_EQ(gauge.total.load(), 8);
    // Equality checks both sides: a higher peak would break the limit, a lower one would mean the
    // permits were not all used.
    EXPECT_EQ(gauge.peak.load(), static_cast<int>(limit)) << "limit " << limit;
  }
}

std::string describe(const AnyEvent& e) {
  if (const auto* d = e.as<core::DynamicEvent>()) {
    if (d->type_name == "vornex::lifecycle") {
      std::string s = d->data["kind"].get<std::string>();
      // Only keys present in the notice are appended, in this fixed order, so a failure reads
      // "step_failed fetch boom". The duration is left out because it varies from run to run.
      for (const char* k : {"step_name", "event_type", "error"})
        if (d->data.contains(k)) s += std::string(" ") + d->data[k].get<std::string>();
      return s;
    }
    return d->type_name;
  }
  if (const auto* p = e.as<core::ProgressEvent>()) return "progress " + std::to_string(p->current) + " " + p->label;
  return std::string(e.event_type());
}

rt::awaitable<std::vector<std::string>> stream_of(Workflow wf) {
  auto h = co_await wf.run(Value::object());
  auto stream = h->take_stream();
  auto res = co_await std::move(*h).result();
  std::vector<std::string> out;
  for (const auto& e : co_await drain(std::move(*stream))) out.push_back(describe(*e));
  out.push_back(outcome_text(res));
  co_return out;
}

TEST(Run, LifecycleNoticesAndProgressOnlyWithPublishingOn) {
  auto chain = [](bool publish) {
    return build(std::move(
        WorkflowBuilder("w")
            .step(make_step("first", {kStart}, emit_fn([](const AnyEvent&) { return dyn("Mid"); })))
            .step(make_step("second", {"Mid"}, emit_fn([](const AnyEvent&) { return stop(1); })))
            .auto_publish_events(publish)));
  };
  // A step's completion is published before its output is routed, and the progress number counts
  // finished executions, 1 and then 2. The stop event is routed too, although no step takes it.
  EXPECT_EQ(run(stream_of(chain(true))),
            (std::vector<std::string>{"event_routed vornex::StartEvent", "step_started first vornex::StartEvent",
                                      "step_completed first", "progress 1 first", "event_routed Mid",
                                      "step_started second Mid", "step_completed second", "progress 2 second",
                                      "event_routed vornex::StopEvent", "vornex::StreamEnd", "ok"}));
  EXPECT_EQ(run(stream_of(chain(false))), (std::vector<std::string>{"vornex::StreamEnd", "ok"}));

  auto failing = build(std::move(WorkflowBuilder("w").step(make_step("fetch", {kStart}, fail_fn("boom")))));
  // A failed step gets step_failed in place of the completion and no progress, and the end marker
  // still closes the stream.
  EXPECT_EQ(run(stream_of(failing)),
            (std::vector<std::string>{"event_routed vornex::StartEvent", "step_started fetch vornex::StartEvent",
                                      "step_failed fetch boom", "vornex::StreamEnd", "step 'fetch' failed: boom"}));
}

TEST(Run, CompletionNoticeCarriesTheHandlersRunTime) {
  // On the virtual clock the 250ms sleep measures exactly 250, which allows the comparison for
  // equality below.
  rt::VirtualTime vt;
  auto wf = build(std::move(WorkflowBuilder("w").step(make_step("slow", {kStart}, sleep_then(250ms, [] {
    return stop(1);
  })))));
  auto durations = run([](Workflow wf) -> rt::awaitable<std::vector<std::uint64_t>> {
    auto h = co_await wf.run(Value::object());
    auto stream = h->take_stream();
    (void)co_await std::move(*h).result();
    std::vector<std::uint64_t> out;
    for (const auto& e : co_await drain(std::move(*stream))) {
      const auto* d = e->as<core::DynamicEvent>();
      if (d != nullptr && d->type_name == "vornex::lifecycle" && d->data["kind"] == "step_completed")
        out.push_back(d->data["duration_ms"].get<std::uint64_t>());
    }
    co_return out;
  }(wf));
  EXPECT_EQ(durations, std::vector<std::uint64_t>{250});
}

TEST(Run, LimitedStepAnnouncesItsStartOnlyOnceItHoldsThePermit) {
  rt::VirtualTime vt;
  auto wf = build(std::move(
      WorkflowBuilder("w")
          .step(make_step("fan", {kStart},
                          [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                            std::vector<EventPtr> out;
                            for (int i = 0; i < 3; ++i) out.push_back(dyn("Work"));
                            co_return StepOutput::multiple(std::move(out));
                          }))
          // Outputs nothing, yet its completion and progress are published.
          .step(make_step("limited", {"Work"},
                          [](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
                            // The sleep holds the single permit for 10ms while the other two
                            // executions wait. If starts were announced before the permit was
                            // held, the step_started lines would come together instead of in turn.
                            co_await rt::sleep_for(10ms);
                            co_return StepOutput::none();
                          },
                          1))
          .step(make_step("finish", {kStart}, sleep_then(1s, [] { return stop(1); })))));
  std::vector<std::string> limited;
  for (const auto& line : run(stream_of(wf)))
    if (line.find("limited") != std::string::npos) limited.push_back(line);
  const std::vector<std::string> one = {"step_started limited Work", "step_completed limited"};
  // Three executions with three lines each. Since only one runs at a time, the lines form groups
  // of start, completion and progress.
  ASSERT_EQ(limited.size(), 9u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(limited[3 * i], one[0]);
    EXPECT_EQ(limited[3 * i + 1], one[1]);
    // The first 9 characters are the word and its blank; the number is left out since executions
    // of other steps count too.
    EXPECT_EQ(limited[3 * i + 2].substr(0, 9), "progress ");
  }
}

TEST(Run, NoHandlerIsAnnouncedAndLogged) {
  // Empties the capture first, so lines logged by earlier tests do not count in the size check
  // below.
  LogCapture::get().take();
  auto wf = build(std::move(WorkflowBuilder("w").step(
      make_step("s", {kStart}, emit_fn([](const AnyEvent&) { return dyn("Orphan"); })))));
  auto seen = run(stream_of(wf));
  // The orphan is announced as routed before it turns out that no step accepts it, so its notice
  // stands ahead of the end marker.
  EXPECT_EQ(seen, (std::vector<std::string>{"event_routed vornex::StartEvent", "step_started s vornex::StartEvent",
                                            "step_completed s", "progress 1 s", "event_routed Orphan",
                                            "vornex::StreamEnd", "no handler for event type: Orphan"}));
  auto lines = LogCapture::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no handler registered for event type event_type=Orphan"), std::string::npos) << lines[0];
}

}  // namespace
