// Steering a run through its handler: pause, resume in place, snapshot, abort, input requests, release.
#include "engine_test_util.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Drives small workflows from the outside and checks how a run reacts to its handler. A test
// usually starts the run inside a coroutine given to `run`, brings steps and test into a known
// order with a Gate or by polling snapshots in metadata_when, then steers and finally awaits the
// result. Awaiting the result uses up the handler, so the stream is taken and the steering done
// before it. Where a run has to wait for steering, its time-out is switched off or put on a
// virtual clock.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

// A gate a step waits at until the test opens it.
struct Gate {
  // Held by shared pointer so that copies of the gate, captured by a step and passed to the test's
  // coroutine, wait on and open one semaphore. It starts with no permits, so the first pass waits.
  std::shared_ptr<rt::Semaphore> sem = std::make_shared<rt::Semaphore>(0);
  // The added permit stays until somebody acquires it, so opening the gate before the other side
  // has reached it is not lost.
  void open() const { sem->add_permits(1); }
  rt::awaitable<void> pass() const { (void)co_await sem->acquire(); }
};

// Ends when `pred` holds for the run's metadata (read through snapshots).
rt::awaitable<core::MetadataMap> metadata_when(const WorkflowHandler& h,
                                               std::function<bool(const core::MetadataMap&)> pred) {
  // There is no upper bound on the polling: if the predicate stays false and the run stays alive,
  // the loop keeps going. Snapshot errors other than a closed channel are retried as well.
  for (;;) {
    auto snap = co_await h.snapshot();
    if (snap && pred(snap->metadata)) co_return snap->metadata;
    // A finished run can no longer satisfy the predicate, so an empty map is returned and the
    // caller's own expectations fail instead of the test hanging.
    if (!snap && snap.error().is<WorkflowError::ChannelClosed>()) co_return core::MetadataMap{};  // run ended
    co_await rt::sleep_for(1ms);
  }
}

TEST(Control, PausedRunKeepsQueuedEventsAndRoutesThemInOrderOnResume) {
  Gate release, queued;
  auto wf = build(std::move(
      WorkflowBuilder("w")
          .timeout(std::nullopt)
          .step(make_step("start", {kStart},
                          [release, queued](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
                            // Holds the sends back until the pause is in force; otherwise some of
                            // the three events could be routed before it.
                            co_await release.pass();
                            for (int i = 1; i <= 3; ++i) {
                              EventPtr e = dyn("T", Value{{"i", i}});
                              co_await ctx.send_event(std::move(e));
                            }
                            queued.open();
                            co_return StepOutput::none();
                          }))
          .step(make_step("last", {"T"}, [](EventPtr ev, Context ctx) -> rt::awaitable<Result<StepOutput>> {
            // The step runs once per T event and only the execution for i = 3 stops the workflow.
            // Events are recorded as they are routed, so by then the collected list should show 1,
            // 2 and 3 in that order.
            if (ev->to_json()["i"] != 3) co_return StepOutput::none();
            auto collected = co_await ctx.collected_events_snapshot();
            co_return StepOutput::single(stop(Value(collected["T"])));
          }))));
  core::WorkflowSnapshot snap;
  auto outcome = run([](Workflow wf, Gate release, Gate queued,
                        core::WorkflowSnapshot& out) -> rt::awaitable<std::string> {
    auto h = co_await wf.run(Value::object());
    EXPECT_TRUE(h->pause());
    (void)co_await h->snapshot();  // the pause has been served once the snapshot replies
    release.open();
    co_await queued.pass();
    auto first = co_await h->snapshot();  // served while paused
    // Taking the queue for one capture leaves it whole for the next.
    auto snap = co_await h->snapshot();
    EXPECT_TRUE(first.has_value() && snap.has_value());
    EXPECT_EQ(first->pending_events, snap->pending_events);
    EXPECT_EQ(snap->collected_events.count("T"), 0u);  // queued, not routed
    EXPECT_EQ(snap->collected_events[std::string(kStart)].size(), 1u);
    out = std::move(*snap);
    EXPECT_TRUE(h->resume_in_place());
    auto r = co_await std::move(*h).result();
    co_return r ? stop_result(r).dump() : r.error().message();
  }(wf, release, queued, snap));
  EXPECT_EQ(outcome, R"([{"i":1},{"i":2},{"i":3}])");

  ASSERT_EQ(snap.pending_events.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(snap.pending_events[i],
              (core::SerializedEvent{"T", Value{{"i", i + 1}}, std::nullopt}));
  // A new run from the capture, through its stored form, routes each queued event once, in order.
  auto bytes = core::workflow_snapshot_to_msgpack(snap);
  ASSERT_TRUE(bytes);
  auto resumed =
      run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<Result<WorkflowResult>> {
        auto h = co_await wf.resume(std::move(s));
        if (!h) co_return std::unexpected(std::move(h.error()));
        co_return co_await std::move(*h).result();
      }(wf, *core::workflow_snapshot_from_msgpack(*bytes)));
  // The capture holds no routed T, so the array comes from the restored queue alone. An event
  // routed twice would show as an extra element.
  EXPECT_EQ(stop_result(resumed).dump(), R"([{"i":1},{"i":2},{"i":3}])");
}

TEST(Control, StepErrorDuringPauseStillEndsTheRun) {
  Gate release;
  auto wf = build(std::move(WorkflowBuilder("w").timeout(std::nullopt).step(make_step(
      "s", {kStart}, [release](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
        co_await release.pass();
        co_return std::unexpected(WorkflowError::Other{core::BoxedError("late")});
      }))));
  auto text = run([](Workflow wf, Gate release) -> rt::awaitable<std::string> {
    auto h = co_await wf.run(Value::object());
    EXPECT_TRUE(h->pause());
    release.open();
    // No resume is sent. Were the error held back with the queued events, this wait would not end,
    // as the run has no time-out either.
    co_return outcome_text(co_await std::move(*h).result());
  }(wf, release));
  EXPECT_EQ(text, "step 's' failed: late");
}

TEST(Control, AbortEndsTheRunAndTheStreamEnds) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto wf = build(std::move(WorkflowBuilder("w").timeout(std::nullopt).step(make_step("s", {kStart}, park_fn(cancelled)))));
  auto seen = run([](Workflow wf) -> rt::awaitable<std::pair<std::string, std::string>> {
    auto h = co_await wf.run(Value::object());
    auto stream = h->take_stream();
    EXPECT_FALSE(h->take_stream().has_value());  // handed out once
    EXPECT_TRUE(h->abort());
    auto r = co_await std::move(*h).result();
    auto events = co_await drain(std::move(*stream));
    co_return std::pair{outcome_text(r), std::string(events.back()->event_type())};
  }(wf));
  EXPECT_EQ(seen.first, "workflow aborted");
  EXPECT_EQ(seen.second, "vornex::StreamEnd");
}

// A step that says when it has started, then waits until cancelled.
StepRegistration parked_step(std::shared_ptr<std::atomic<bool>> cancelled, Gate started) {
  auto park = park_fn(std::move(cancelled));
  return make_step("s", {kStart}, [park, started](EventPtr ev, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    // Opened from inside the body, so a passed gate means the step is really executing. A step
    // cancelled before it started would never create the object in park_fn whose destructor sets
    // the flag.
    started.open();
    co_return co_await park(std::move(ev), std::move(ctx));
  });
}

TEST(Control, DroppingTheHandlerAbortsTheRun) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Gate started;
  auto wf = build(std::move(WorkflowBuilder("w").timeout(std::nullopt).auto_publish_events(false).step(
      parked_step(cancelled, started))));
  auto events = run([](Workflow wf, Gate started) -> rt::awaitable<std::vector<std::shared_ptr<const AnyEvent>>> {
    std::optional<EventStream> stream;
    {
      auto h = co_await wf.run(Value::object());
      stream = h->take_stream();
      co_await started.pass();
    }  // released without result
    // This ends only if dropping the handler ended the run: the step is parked for good and there
    // is no time-out.
    co_return co_await drain(std::move(*stream));
  }(wf, started));
  // Without publishing, a run whose steps publish nothing shows only the end marker.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->event_type(), "vornex::StreamEnd");
  run([](auto cancelled) -> rt::awaitable<void> {
    // The step may unwind a little after the stream has ended, so the flag is polled for up to
    // 5000 waits of 1ms, about five seconds, and the loop leaves as soon as it is set.
    for (int i = 0; i < 5000 && !cancelled->load(); ++i) co_await rt::sleep_for(1ms);
  }(cancelled));
  EXPECT_TRUE(cancelled->load());
}

TEST(Control, CancellingTheWaitForTheResultAbortsTheRun) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Gate started;
  auto wf = build(std::move(WorkflowBuilder("w").timeout(std::nullopt).step(parked_step(cancelled, started))));
  run([](Workflow wf, Gate started) -> rt::awaitable<void> {
    auto h = co_await wf.run(Value::object());
    co_await started.pass();
    // The wait for the result is given 20ms. The step is parked for good, so the wait is cancelled
    // at that point, and giving it up must abort the run.
    auto timed = co_await rt::timeout(20ms, std::move(*h).result());
    EXPECT_FALSE(timed.has_value());
  }(wf, started));
  run([](auto cancelled) -> rt::awaitable<void> {
    for (int i = 0; i < 5000 && !cancelled->load(); ++i) co_await rt::sleep_for(1ms);
  }(cancelled));
  EXPECT_TRUE(cancelled->load());
}

TEST(Control, SteeringAfterTheEndFailsWhileResultStillWorks) {
  auto wf = build(std::move(
      WorkflowBuilder("w").step(make_step("s", {kStart}, emit_fn([](const AnyEvent&) { return stop("fine"); })))));
  auto out = run([](Workflow wf) -> rt::awaitable<std::vector<std::string>> {
    auto h = co_await wf.run(Value::object());
    (void)co_await drain(*h->take_stream());  // the end marker follows the loop's end
    std::vector<std::string> texts;
    // The list is evaluated from left to right, giving four results whose texts are collected in
    // order. The snapshot is handled apart because it has to be awaited, and the result comes last
    // because it uses up the handler.
    for (auto r : {h->pause(), h->resume_in_place(), h->abort(), h->respond_to_input("x", 1)})
      texts.push_back(r ? "ok" : r.error().message());
    auto snap = co_await h->snapshot();
    texts.push_back(snap ? "ok" : snap.error().message());
    texts.push_back(stop_result(co_await std::move(*h).result()).dump());
    co_return texts;
  }(wf));
  const std::string closed = "workflow run has finished";
  EXPECT_EQ(out, (std::vector<std::string>{closed, closed, closed, closed, closed, R"("fine")"}));
}

StepRegistration ask_step(EventPtr request) {
  // emit_fn stores its callable in a std::function, which needs a copyable one, while an EventPtr
  // has a single owner. The request therefore sits behind a shared pointer and each execution
  // emits its own clone.
  auto shared = std::shared_ptr<const AnyEvent>(std::move(request));
  return make_step("ask", {kStart}, emit_fn([shared](const AnyEvent&) { return shared->clone_boxed(); }));
}

StepRegistration answer_step() {
  return make_step("answer", {core::InputResponseEvent::kTypeId}, emit_fn([](const AnyEvent& e) {
                     const auto& r = *e.as<core::InputResponseEvent>();
                     return stop(Value{{"request_id", r.request_id}, {"response", r.response}});
                   }));
}

TEST(Control, InputRequestWaitsForTheHandlersAnswer) {
  auto wf = build(std::move(WorkflowBuilder("w")
                                .timeout(std::nullopt)
                                .step(ask_step(std::make_unique<core::InputRequestEvent>("r1", "Name?", Value{{"k", 1}})))
                                .step(answer_step())));
  auto result = run([](Workflow wf) -> rt::awaitable<Value> {
    auto h = co_await wf.run(Value::object());
    auto meta = co_await metadata_when(*h, [](const auto& m) { return m.contains("__input_request"); });
    EXPECT_EQ(meta["__input_request"], Value::parse(R"({"metadata":{"k":1},"prompt":"Name?","request_id":"r1"})"));
    // The id is not compared with the pending request.
    EXPECT_TRUE(h->respond_to_input("another", "Ada"));
    co_return stop_result(co_await std::move(*h).result());
  }(wf));
  EXPECT_EQ(result, Value::parse(R"({"request_id":"another","response":"Ada"})"));
}

TEST(Control, AnswerGivenBeforeItsRequestIsRoutedIsNotLost) {
  rt::VirtualTime vt;
  auto wf = build(std::move(
      WorkflowBuilder("w")
          .timeout(10s)
          .step(make_step("ask", {kStart}, sleep_then(1s, [] {
                            return std::make_unique<core::InputRequestEvent>("r1", "Name?", nullptr);
                          })))
          .step(answer_step())));
  auto result = run([](Workflow wf) -> rt::awaitable<Value> {
    auto h = co_await wf.run(Value::object());
    // Paused by the handler, the request waits in the queue while its answer arrives.
    EXPECT_TRUE(h->pause());
    EXPECT_TRUE((co_await h->snapshot()).has_value());
    // The ask step emits its request at 1s, so after 2s it is already waiting in the queue of the
    // paused run.
    co_await rt::sleep_for(2s);
    EXPECT_TRUE(h->respond_to_input("r1", "Ada"));
    // Nothing resumes the run explicitly: the answer sent at 2s has to release the pause and still
    // count for the request queued before it. A lost answer would leave the run waiting until the
    // 10s time-out.
    co_return stop_result(co_await std::move(*h).result());
  }(wf));
  EXPECT_EQ(result, Value::parse(R"({"request_id":"r1","response":"Ada"})"));
}

TEST(Control, InputRequestForms) {
  struct Case {
    const char* name;
    std::function<EventPtr()> request;
    bool with_answer_step;
    std::string expected;
  };
  // The dynamic form lists id, prompt and metadata by position: r2, p and null. Its expected
  // result shows x, the id given in the answer. In the second case the answer is itself an event
  // without a step to take it, which ends the run with an error.
  const std::vector<Case> cases = {
      {"dynamic form", [] { return dyn("vornex::InputRequestEvent", Value::array({"r2", "p", nullptr})); }, true,
       R"({"request_id":"x","response":2})"},
      {"no step for the answer", [] { return std::make_unique<core::InputRequestEvent>("r", "p", nullptr); }, false,
       "no handler for event type: vornex::InputResponseEvent"},
  };
  for (const auto& c : cases) {
    WorkflowBuilder b("w");
    b.timeout(std::nullopt).step(ask_step(c.request()));
    if (c.with_answer_step) b.step(answer_step());
    auto wf = build(std::move(b));
    auto text = run([](Workflow wf) -> rt::awaitable<std::string> {
      auto h = co_await wf.run(Value::object());
      (void)co_await metadata_when(*h, [](const auto& m) { return m.contains("__input_request"); });
      EXPECT_TRUE(h->respond_to_input("x", 2));
      auto r = co_await std::move(*h).result();
      co_return r ? stop_result(r).dump() : r.error().message();
    }(wf));
    EXPECT_EQ(text, c.expected) << c.name;
  }
  // An object with only a prompt lacks the request id, so it cannot be read as a request. The run
  // ends by itself, which is why no handler call is needed.
  auto bad = build(std::move(WorkflowBuilder("w").step(
      ask_step(dyn("vornex::InputRequestEvent", Value{{"prompt", "p"}})))));
  EXPECT_EQ(outcome_text(run_to_end(bad)), "context error: failed to deserialize InputRequestEvent from DynamicEvent");
}

// An event of the input-request type that is neither of its two readable forms.
struct NotARequest final : core::EventBase<NotARequest> {
  std::string debug() const override { return "NotARequest"; }
  // Routing goes by this id, so the event is treated as an input request, while the casts to
  // InputRequestEvent and DynamicEvent both fail on this class.
  std::string_view event_type() const override { return core::InputRequestEvent::kTypeId; }
  Value to_json() const override { return Value::object(); }
};

TEST(Control, InputRequestOfAnotherClassEndsTheRun) {
  auto wf = build(std::move(WorkflowBuilder("w").step(ask_step(std::make_unique<NotARequest>()))));
  EXPECT_EQ(outcome_text(run_to_end(wf)), "context error: InputRequestEvent type mismatch");
}

TEST(Control, ResumeAlsoReleasesARunWaitingForInput) {
  auto wf = build(std::move(
      WorkflowBuilder("w")
          .timeout(std::nullopt)
          .step(make_step("ask", {kStart},
                          [](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
                            EventPtr request = std::make_unique<core::InputRequestEvent>("r", "p", nullptr);
                            EventPtr after = dyn("After");
                            // The order matters: the request is queued ahead of After, so After is
                            // held behind it until the run is released.
                            co_await ctx.send_event(std::move(request));
                            co_await ctx.send_event(std::move(after));
                            co_return StepOutput::none();
                          }))
          .step(make_step("after", {"After"}, emit_fn([](const AnyEvent&) { return stop("released"); })))));
  auto result = run([](Workflow wf) -> rt::awaitable<Value> {
    auto h = co_await wf.run(Value::object());
    (void)co_await metadata_when(*h, [](const auto& m) { return m.contains("__input_request"); });
    // There is no step for an answer in this workflow; the resume alone lets After be routed, and
    // its step stops the run.
    EXPECT_TRUE(h->resume_in_place());
    co_return stop_result(co_await std::move(*h).result());
  }(wf));
  EXPECT_EQ(result, Value("released"));
}

TEST(Control, InputHandlerAnswersWithoutPausing) {
  auto answer = std::make_shared<const InputHandler>(
      [](core::InputRequestEvent req) -> rt::awaitable<Result<core::InputResponseEvent>> {
        co_return core::InputResponseEvent(req.request_id, "auto:" + req.prompt);
      });
  auto failing = std::make_shared<const InputHandler>(
      [](core::InputRequestEvent) -> rt::awaitable<Result<core::InputResponseEvent>> {
        co_return std::unexpected(WorkflowError::Context{"no operator"});
      });
  auto make = [](std::shared_ptr<const InputHandler> h) {
    return build(std::move(WorkflowBuilder("w")
                               .input_handler(std::move(h))
                               .step(ask_step(std::make_unique<core::InputRequestEvent>("r9", "Name?", nullptr)))
                               .step(answer_step())));
  };
  EXPECT_EQ(stop_result(run_to_end(make(answer))), Value::parse(R"({"request_id":"r9","response":"auto:Name?"})"));
  // The function's error ends the run with its own text; no step name is put before it, unlike the
  // failure of a step.
  EXPECT_EQ(outcome_text(run_to_end(make(failing))), "context error: no operator");
}

}  // namespace

namespace {

TEST(Control, RunTimeoutKeepsRunningWhilePaused) {
  rt::VirtualTime vt;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The step never finishes by itself, so the 5s time-out is the only thing that can end the run
  // after the pause. If pausing stopped the time-out, the wait for the result would not end.
  auto wf = build(std::move(WorkflowBuilder("w").timeout(5s).step(make_step("s", {kStart}, park_fn(cancelled)))));
  auto text = run([](Workflow wf) -> rt::awaitable<std::string> {
    auto h = co_await wf.run(Value::object());
    EXPECT_TRUE(h->pause());
    co_return outcome_text(co_await std::move(*h).result());
  }(wf));
  EXPECT_EQ(text, "workflow timed out after 5s");
}

}  // namespace
