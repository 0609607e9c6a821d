// Sub-workflow steps (retries, back-off, per-attempt time-out) and parallel sub-workflow steps (joins, failures).
#include "engine_test_util.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Each test here builds a parent workflow around one or more child workflows, runs it to its end
// and checks the outcome the parent reports. sub_step, child_of and parent_of give the usual
// shape: the start event goes through an input mapper into the child, the child's result goes
// through an output mapper into a DynamicEvent, and a step named "take" stops with that event's
// JSON. branch and fan build the parallel form, in which every branch emits "fan::out". Tests that
// measure delays create a VirtualTime before they run anything, and read pauses from the runtime's
// clock.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

// A sub-workflow step as the Python layer makes it: the event's JSON form in, "<name>::output" out.
SubWorkflowStep sub_step(std::string name, std::initializer_list<std::string_view> accepts, Workflow child,
                         std::optional<Duration> timeout = std::nullopt,
                         std::shared_ptr<const RetryConfig> retry = nullptr) {
  SubWorkflowStep s;
  s.name = name;
  for (auto a : accepts) s.accepts.push_back(core::intern_event_type_name(a));
  s.timeout = timeout;
  s.workflow = std::make_shared<const Workflow>(std::move(child));
  s.input_mapper = std::make_shared<const InputMapper>([](const AnyEvent& e) { return e.to_json(); });
  // For "enrich" this is "enrich::output". The mapper captures the string by value, since it is
  // called long after this function has returned.
  const std::string out_type = name + "::output";
  s.output_mapper = std::make_shared<const OutputMapper>(
      [out_type](Value v) -> EventPtr { return std::make_unique<core::DynamicEvent>(out_type, std::move(v)); });
  s.retry_config = std::move(retry);
  return s;
}

// n counts the retries after the first attempt, so retries(2) allows three attempts. initial is
// the first pause in milliseconds. Jitter is off by default, because the tests compare pauses
// exactly.
std::shared_ptr<const RetryConfig> retries(std::uint32_t n, std::uint64_t initial = 1000, bool jitter = false) {
  return std::make_shared<const RetryConfig>(RetryConfig{n, initial, 30000, true, jitter});
}

// A child workflow of one step on its start event.
Workflow child_of(StepHandlerFn body, std::string step = "x") {
  return build(std::move(WorkflowBuilder("child").step(make_step(std::move(step), {kStart}, std::move(body)))));
}

// A parent that runs `sub` on its start event and stops with the data of the output event.
Workflow parent_of(WorkflowStep sub, std::string output_type) {
  // sub is a variant, so one of the two get_if calls matches and moves the step out. The other
  // alternative types would add nothing and leave "take" waiting for an event that no step emits.
  WorkflowBuilder b("parent");
  if (auto* s = std::get_if<SubWorkflowStep>(&sub)) b.add_subworkflow_step(std::move(*s));
  if (auto* p = std::get_if<ParallelSubWorkflowsStep>(&sub)) b.add_parallel_subworkflows(std::move(*p));
  // output_type ends with this call while the returned workflow lives on, so the step gets the
  // interned name instead of a view of the parameter.
  b.step(make_step("take", {core::intern_event_type_name(output_type)},
                   emit_fn([](const AnyEvent& e) { return stop(e.to_json()); })));
  return build(std::move(b));
}

TEST(SubWorkflow, ChildResultBecomesTheOutputEvent) {
  auto child = child_of(emit_fn([](const AnyEvent& e) {
    return stop(Value{{"x", 1}, {"seen", e.as<core::StartEvent>()->data}});
  }));
  auto parent = parent_of(sub_step("enrich", {kStart}, child), "enrich::output");
  // The input mapper passes on the parent's whole start event as JSON, so the child sees
  // {"data":{"q":2}} as its data, not just {"q":2}.
  EXPECT_EQ(stop_result(run_to_end(parent, Value{{"q", 2}})), Value::parse(R"({"seen":{"data":{"q":2}},"x":1})"));
}

// A child whose start times are recorded and which always fails.
struct Attempts {
  // Guards starts, which handlers append to on the runtime while a test may read it.
  std::mutex mu;
  std::vector<rt::Instant> starts;
  StepHandlerFn failing() {
    // The handler keeps a plain pointer to this object, so an Attempts must outlive every run of
    // the workflow it was given to. The tests declare it before the parent.
    return [this](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
      {
        std::lock_guard lock(mu);
        starts.push_back(rt::now());
      }
      co_return std::unexpected(WorkflowError::Other{core::BoxedError("boom")});
    };
  }
  // Gives the gaps between neighbouring starts: starts at 0, 1000 and 3000 ms give {1000, 2000}.
  // One start or none gives an empty list. The handler fails at once, so a gap is the back-off
  // alone.
  std::vector<std::int64_t> pauses_ms() {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < starts.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]).count());
    return out;
  }
};

std::vector<std::string> attempt_warnings(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto at = l.find("sub-workflow attempt failed");
    // Keeps the text from the message on, which drops whatever the logger puts before it, and
    // leaves out the line's last character. The expected texts therefore carry no line ending.
    if (at != std::string::npos) out.push_back(l.substr(at, l.size() - at - 1));
  }
  return out;
}

TEST(SubWorkflow, RetriesWithExponentialBackOff) {
  rt::VirtualTime vt;
  // The capture is shared, so lines left by earlier tests are taken out first and only this run's
  // warnings are compared below.
  LogCapture::get().take();
  Attempts attempts;
  auto parent = parent_of(sub_step("sub", {kStart}, child_of(attempts.failing()), std::nullopt, retries(2)), "sub::output");
  EXPECT_EQ(outcome_text(run_to_end(parent)), "sub-workflow 'sub' failed: step 'x' failed: boom");
  // The pause doubles from 1000 ms. Three attempts have two pauses between them, and none follows
  // the last failure.
  EXPECT_EQ(attempts.pauses_ms(), (std::vector<std::int64_t>{1000, 2000}));
  const std::string tail = " error=step 'x' failed: boom";
  // The last attempt is logged as well, though no retry follows it. max_attempts is the two
  // retries plus the first attempt.
  EXPECT_EQ(attempt_warnings(LogCapture::get().take()),
            (std::vector<std::string>{"sub-workflow attempt failed step=sub attempt=1 max_attempts=3" + tail,
                                      "sub-workflow attempt failed step=sub attempt=2 max_attempts=3" + tail,
                                      "sub-workflow attempt failed step=sub attempt=3 max_attempts=3" + tail}));
}

TEST(SubWorkflow, RetryConfigurationComesFromTheStepOrTheWorkflow) {
  rt::VirtualTime vt;
  {
    Attempts attempts;
    auto parent = parent_of(sub_step("sub", {kStart}, child_of(attempts.failing()), std::nullopt, retries(0)), "sub::output");
    EXPECT_EQ(outcome_text(run_to_end(parent)), "sub-workflow 'sub' failed: step 'x' failed: boom");
    EXPECT_TRUE(attempts.pauses_ms().empty());
    // No pauses would also be the result if the child had never started, so the single attempt is
    // checked separately. The run has ended by now, so no handler is appending.
    EXPECT_EQ(attempts.starts.size(), 1u);
  }
  {
    // No step configuration: the workflow's max_retries 1 gives two attempts.
    Attempts attempts;
    WorkflowBuilder b("parent");
    b.retry_config(retries(1, 500)).add_subworkflow_step(sub_step("sub", {kStart}, child_of(attempts.failing())));
    EXPECT_EQ(outcome_text(run_to_end(build(std::move(b)))), "sub-workflow 'sub' failed: step 'x' failed: boom");
    EXPECT_EQ(attempts.pauses_ms(), (std::vector<std::int64_t>{500}));
  }
}

TEST(SubWorkflow, SlowChildTimesOutPerAttemptAndIsAborted) {
  rt::VirtualTime vt;
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto child = child_of([cancelled](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
    // The destructor runs when the coroutine frame is destroyed, so an aborted child is counted
    // although its body never gets past the sleep. The hour is far beyond the 1000 ms limit, so no
    // child finishes normally.
    struct Count {
      std::shared_ptr<std::atomic<int>> c;
      ~Count() { c->fetch_add(1); }
    } count{cancelled};
    co_await rt::sleep_for(1h);
    co_return StepOutput::single(stop(1));
  });
  auto parent = parent_of(sub_step("sub", {kStart}, child, 1000ms, retries(1)), "sub::output");
  // The inner text names 'sub', not the child's step 'x', because the limit belongs to the
  // sub-workflow step.
  EXPECT_EQ(outcome_text(run_to_end(parent)), "sub-workflow 'sub' failed: step 'sub' timed out after 1000ms");
  // An aborted child may be torn down after the parent has its result, so this polls for up to
  // 1000 sleeps of 1 ms. One retry means two attempts, hence two children.
  run([](auto c) -> rt::awaitable<void> {
    for (int i = 0; i < 1000 && c->load() < 2; ++i) co_await rt::sleep_for(1ms);
  }(cancelled));
  EXPECT_EQ(cancelled->load(), 2);  // both attempts' children were aborted
}

// A branch whose child sleeps for delay, then fails with "boom-<name>" or returns {"branch":
// name}. If a counter is given, it goes up only when the child is destroyed before its sleep has
// ended.
SubWorkflowStep branch(std::string name, Duration delay, bool fails, std::shared_ptr<std::atomic<int>> cancelled = nullptr) {
  auto child = child_of(
      [name, delay, fails, cancelled](EventPtr, Context) -> rt::awaitable<Result<StepOutput>> {
        struct Count {
          std::shared_ptr<std::atomic<int>> c;
          // Set once the sleep is over, so that a child that ran to its end is not taken for a
          // cancelled one.
          bool done = false;
          ~Count() {
            if (c && !done) c->fetch_add(1);
          }
        } count{cancelled};
        co_await rt::sleep_for(delay);
        count.done = true;
        if (fails) co_return std::unexpected(WorkflowError::Other{core::BoxedError("boom-" + name)});
        co_return StepOutput::single(stop(Value{{"branch", name}}));
      });
  // The branch accepts nothing itself, as the fan's own accepts decide when it starts. Zero
  // retries make its first failure final, which keeps the finishing times equal to the delays.
  auto s = sub_step(name, {}, child, std::nullopt, retries(0));
  // Replaces the mapper from sub_step, which would name the event after the branch. With one
  // shared type a single step can take the output of every branch.
  s.output_mapper = std::make_shared<const OutputMapper>(
      [](Value v) -> EventPtr { return std::make_unique<core::DynamicEvent>("fan::out", std::move(v)); });
  return s;
}

ParallelSubWorkflowsStep fan(JoinStrategy strategy, std::vector<SubWorkflowStep> branches, std::string name = "fan") {
  ParallelSubWorkflowsStep p;
  p.name = std::move(name);
  p.accepts = {core::StartEvent::kTypeId};
  p.branches = std::move(branches);
  p.join_strategy = strategy;
  return p;
}

TEST(ParallelSubWorkflows, WaitAllEmitsInBranchOrder) {
  rt::VirtualTime vt;
  WorkflowBuilder b("parent");
  // The branches finish in the order c, a, b, so the expected a, b, c can only come from their
  // position in the list.
  b.add_parallel_subworkflows(fan(JoinStrategy::WaitAll, {branch("a", 2s, false), branch("b", 3s, false),
                                                          branch("c", 1s, false)}));
  b.step(make_step("take", {"fan::out"}, [](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto collected = co_await ctx.collected_events_snapshot();
    // The step runs for each output event. Until three have been collected it emits nothing, and
    // the run goes on.
    if (collected["fan::out"].size() < 3) co_return StepOutput::none();
    co_return StepOutput::single(stop(Value(collected["fan::out"])));
  }));
  EXPECT_EQ(stop_result(run_to_end(build(std::move(b)))),
            Value::parse(R"([{"branch":"a"},{"branch":"b"},{"branch":"c"}])"));
}

TEST(ParallelSubWorkflows, WaitAllWithoutBranchesSucceedsAtOnce) {
  // Nothing here ever stops the run, so the time-out is removed and the test aborts the run itself
  // once it has seen the progress event.
  auto wf = build(std::move(WorkflowBuilder("parent").timeout(std::nullopt).add_parallel_subworkflows(
      fan(JoinStrategy::WaitAll, {}))));
  auto seen = run([](Workflow wf) -> rt::awaitable<std::vector<std::string>> {
    auto h = co_await wf.run(Value::object());
    auto stream = *h->take_stream();
    std::vector<std::string> kinds;
    for (;;) {
      auto e = co_await stream.recv();
      if (!e) continue;
      if (const auto* p = (*e)->as<core::ProgressEvent>()) {
        kinds.push_back("progress " + p->label);
        break;
      }
      // Every event before the progress event must be a DynamicEvent with a "kind" field, since
      // the cast is dereferenced unchecked.
      kinds.push_back((*e)->as<core::DynamicEvent>()->data["kind"].get<std::string>());
    }
    EXPECT_TRUE(h->abort());
    co_return kinds;
  }(wf));
  EXPECT_EQ(seen, (std::vector<std::string>{"event_routed", "step_started", "step_completed", "progress fan"}));
}

TEST(ParallelSubWorkflows, FirstCompletesTakesTheFirstSuccessAndCancelsTheRest) {
  rt::VirtualTime vt;
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  // The failure of a at 1 s does not end the join; b succeeds at 2 s and wins, while c is still in
  // its hour of sleep and gets cancelled.
  auto parent = parent_of(fan(JoinStrategy::FirstCompletes, {branch("a", 1s, true), branch("b", 2s, false),
                                                             branch("c", 1h, false, cancelled)}),
                          "fan::out");
  EXPECT_EQ(stop_result(run_to_end(parent)), Value::parse(R"({"branch":"b"})"));
  run([](auto c) -> rt::awaitable<void> {
    for (int i = 0; i < 1000 && c->load() < 1; ++i) co_await rt::sleep_for(1ms);
  }(cancelled));
  EXPECT_EQ(cancelled->load(), 1);
}

TEST(ParallelSubWorkflows, FailureTexts) {
  rt::VirtualTime vt;
  struct Case {
    const char* name;
    ParallelSubWorkflowsStep step;
    std::string expected;
  };
  std::vector<Case> cases;
  // b fails at 1 s while a still sleeps. The text names the fan first, then the branch as
  // 'fanout::b', then the child's step.
  cases.push_back({"wait-all branch fails",
                   fan(JoinStrategy::WaitAll, {branch("a", 2s, false), branch("b", 1s, true)}, "fanout"),
                   "sub-workflow 'fanout' failed: sub-workflow 'fanout::b' failed: step 'x' failed: boom-b"});
  cases.push_back({"first-completes all fail, b last",
                   fan(JoinStrategy::FirstCompletes, {branch("a", 1s, true), branch("b", 2s, true)}),
                   "sub-workflow 'fan' failed: sub-workflow 'fan::b' failed: step 'x' failed: boom-b"});
  // With no branch to name, the part after "fan::" stays empty.
  cases.push_back({"first-completes without branches", fan(JoinStrategy::FirstCompletes, {}),
                   "sub-workflow 'fan' failed: sub-workflow 'fan::' failed: context error: parallel sub-workflow "
                   "had no branches"});
  for (auto& c : cases) EXPECT_EQ(outcome_text(run_to_end(parent_of(c.step, "fan::out"))), c.expected) << c.name;
}

TEST(SubWorkflow, ChildSessionReferencesStayReachableFromTheParent) {
  struct Box final : core::LiveObject {
    std::string_view type_name() const override { return "Box"; }
  };
  // The child keeps a live value and returns its marker, as a host binding would for an object in the result.
  auto child = child_of([](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto refs = co_await ctx.session_refs();
    auto key = co_await refs->insert(std::make_shared<Box>());
    // Only the key's text leaves the child; the object itself stays in the session references.
    co_return StepOutput::single(stop(Value{{"__vornex_session_ref__", key->to_string()}}));
  });
  WorkflowBuilder b("parent");
  b.add_subworkflow_step(sub_step("sub", {kStart}, child));
  b.step(make_step("use", {"sub::output"}, [](EventPtr ev, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto key = core::Uuid::parse(ev->to_json()["__vornex_session_ref__"].get<std::string>());
    // These are the parent's own references. Finding the child's key here shows that the child's
    // entries reach them.
    auto refs = co_await ctx.session_refs();
    auto value = co_await refs->get(*key);
    co_return StepOutput::single(stop(Value{{"resolved", value != nullptr}, {"key", key->to_string()}}));
  }));
  auto r = run_to_end(build(std::move(b)));
  auto out = stop_result(r);
  EXPECT_EQ(out["resolved"], true);
  ASSERT_TRUE(r);
  // The run's result still holds the references, so the object can be found after the run has
  // ended.
  EXPECT_NE(run(r->session_refs->get(*core::Uuid::parse(out["key"].get<std::string>()))), nullptr);
}

}  // namespace
