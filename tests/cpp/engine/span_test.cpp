// The engine's trace spans: the run, each routed event and each step execution, with their fields,
// nesting and recorded outcomes; none at all when their level is off.
#include <map>
#include <thread>

#include "engine_test_util.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Runs workflows under a capturing log subscriber and checks the spans they leave: names, levels,
// parents, fields and outcomes. Each test picks a capture by filter string, installs it for its
// own scope, runs a workflow to its end and waits for the run span to close before it looks at the
// records. Spans may close on other threads after the result has arrived, so records are guarded
// by a mutex and read as copies. The filter decides which spans exist, and with them which span
// becomes a step's parent.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

// A subscriber that keeps every closed span and log line; while `use` is alive it replaces the
// engine tests' subscriber. Captures live for the whole process: spans close on worker threads.
class SpanCapture {
 public:
  // One capture exists per filter string and is reused with its old records cleared. Two tests
  // with the same filter therefore share an object, and a reference obtained earlier sees its
  // records vanish.
  static SpanCapture& at(const char* filter) {
    static std::mutex mu;
    // Never destroyed (a late span may close after main returns) and still reachable for leak checks.
    static auto& captures = *new std::map<std::string, SpanCapture*>();
    std::lock_guard lock(mu);
    // A new filter first gets a null entry from operator[], which the next line fills.
    auto& c = captures[filter];
    if (c == nullptr) c = new SpanCapture(filter);
    c->take();
    return *c;
  }

  // Installs the capture's subscriber and puts the previous one back on scope exit, so nested uses
  // must end in reverse order, as local variables do.
  struct Use {
    explicit Use(const SpanCapture& c) : previous(log::replace(&c.subscriber_)) {}
    ~Use() { log::replace(previous); }
    const log::Subscriber* previous;
  };

  // Waits (up to five seconds of real time) until a span named `name` has closed; returns all closed so far.
  std::vector<log::SpanRecord> closed_through(std::string_view name) {
    // Polls every millisecond. The lock is held only inside the inner block, so the span hook can
    // add records during the sleep. On timeout the caller gets what there is, and its own
    // assertions then fail.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& s : closed_)
          if (s.name == name) return closed_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<log::SpanRecord> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void take() {
    std::lock_guard lock(mu_);
    closed_.clear();
    lines_.clear();
  }

 private:
  // Both callbacks capture `this`, so the object must stay at one address; at() keeps it behind a
  // pointer for that reason.
  explicit SpanCapture(const char* filter)
      : subscriber_(*log::Filter::parse(filter), false, [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {
    subscriber_.set_span_hook([this](const log::SpanRecord& span) {
      std::lock_guard lock(mu_);
      closed_.push_back(span);
    });
  }
  // Guards both vectors, which the callbacks fill from whichever thread writes a line or closes a
  // span.
  std::mutex mu_;
  std::vector<log::SpanRecord> closed_;
  std::vector<std::string> lines_;
  // Declared last so that the mutex and the vectors its callbacks use are constructed before it.
  log::Subscriber subscriber_;
};

// Gives nullopt both for a field that doesn't exist and for one that was declared but never given
// a value; declared() tells the two apart.
std::optional<std::string> field(const log::SpanRecord& span, std::string_view name) {
  for (const auto& f : span.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}
bool declared(const log::SpanRecord& span, std::string_view name) {
  for (const auto& f : span.fields)
    if (f.name == name) return true;
  return false;
}

// Keeps the order in which the spans closed, which need not be the order in which they started.
std::vector<log::SpanRecord> named(const std::vector<log::SpanRecord>& all, std::string_view name) {
  std::vector<log::SpanRecord> out;
  for (const auto& s : all)
    if (s.name == name) out.push_back(s);
  return out;
}

// start -> "a" emits Mid -> "b" stops.
Workflow two_steps() {
  WorkflowBuilder b("pair");
  b.step(make_step("a", {kStart}, emit_fn([](const AnyEvent&) { return dyn("Mid"); })));
  b.step(make_step("b", {"Mid"}, emit_fn([](const AnyEvent&) { return stop(1); })));
  return build(std::move(b));
}

TEST(Spans, InfoGivesTheRunAndItsStepsWithRecordedOutcomes) {
  auto& c = SpanCapture::at("vornex_core::event_loop=info");
  SpanCapture::Use use(c);
  auto r = run_to_end(two_steps());
  ASSERT_TRUE(r) << outcome_text(r);
  auto all = c.closed_through("workflow.run");

  auto runs = named(all, "workflow.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(field(runs[0], "workflow_name"), "pair");
  ASSERT_TRUE(field(runs[0], "run_id"));
  EXPECT_TRUE(core::Uuid::parse(*field(runs[0], "run_id")));
  EXPECT_EQ(runs[0].target, "vornex_core::event_loop");
  EXPECT_EQ(runs[0].level, log::Level::Info);

  EXPECT_TRUE(named(all, "workflow.event").empty()) << "event spans are debug";
  auto steps = named(all, "workflow.step");
  ASSERT_EQ(steps.size(), 2u);
  std::map<std::string, std::string> event_of;
  for (const auto& s : steps) {
    // At info level there are no event spans, so steps hang directly under the run. The debug test
    // below expects an event span in between.
    EXPECT_EQ(s.parent, runs[0].id);
    EXPECT_EQ(field(s, "otel.status_code"), "OK");
    EXPECT_TRUE(field(s, "duration_ms"));
    // Keyed by step name, so the comparison doesn't depend on the order in which the step spans
    // closed.
    event_of[*field(s, "step_name")] = *field(s, "event_type");
  }
  EXPECT_EQ(event_of, (std::map<std::string, std::string>{{"a", std::string(kStart)}, {"b", "Mid"}}));
}

TEST(Spans, DebugNestsStepsUnderTheirEventAndLinesCarryTheContext) {
  auto& c = SpanCapture::at("vornex_core::event_loop=debug");
  SpanCapture::Use use(c);
  ASSERT_TRUE(run_to_end(two_steps()));
  auto all = c.closed_through("workflow.run");
  auto runs = named(all, "workflow.run");
  ASSERT_EQ(runs.size(), 1u);

  auto events = named(all, "workflow.event");
  ASSERT_EQ(events.size(), 3u);  // start, Mid, the stop event
  std::map<std::string, std::uint64_t> event_ids;
  for (const auto& e : events) {
    EXPECT_EQ(e.parent, runs[0].id);
    EXPECT_EQ(e.level, log::Level::Debug);
    // The key joins type and source, for example "Mid/a". The start event comes from no step and
    // has the source "None".
    event_ids[*field(e, "event_type") + "/" + *field(e, "source_step")] = e.id;
  }
  ASSERT_EQ(event_ids.size(), 3u);
  ASSERT_TRUE(event_ids.contains(std::string(kStart) + "/None"));
  ASSERT_TRUE(event_ids.contains("Mid/a"));
  ASSERT_TRUE(event_ids.contains(std::string(core::StopEvent::kTypeId) + "/b"));
  for (const auto& s : named(all, "workflow.step")) {
    // Step a was triggered by the start event and step b by the Mid event that a emitted, so each
    // must sit under exactly that event's span.
    const auto& from = *field(s, "step_name") == "a" ? std::string(kStart) + "/None" : "Mid/a";
    EXPECT_EQ(s.parent, event_ids[from]) << *field(s, "step_name");
  }

  const std::string run_ctx = "workflow.run{workflow_name=pair run_id=" + *field(runs[0], "run_id") + "}";
  // A line shows its enclosing spans from the outside in, joined by colons, followed by target,
  // message and fields. Comparing only the end of the line leaves out whatever is printed before
  // the context.
  const std::string want = run_ctx + ":workflow.event{event_type=Mid source_step=a}: vornex_core::event_loop: " +
                           "event loop received event event_type=Mid source_step=a\n";
  bool found = false;
  for (const auto& line : c.lines()) found = found || line.ends_with(want);
  EXPECT_TRUE(found) << want;
}

TEST(Spans, FailedAndTimedOutStepsRecordTheirOutcome) {
  // Virtual time makes the duration exact, so the failing step records 0 ms, and the ten-second
  // sleep below needs no real wait.
  rt::VirtualTime vt;
  auto& c = SpanCapture::at("vornex_core::event_loop=info");
  SpanCapture::Use use(c);

  auto failing = build(std::move(WorkflowBuilder("f").step(make_step("fetch", {kStart}, fail_fn("boom")))));
  EXPECT_EQ(outcome_text(run_to_end(failing)), "step 'fetch' failed: boom");
  auto all = c.closed_through("workflow.run");
  auto steps = named(all, "workflow.step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(field(steps[0], "otel.status_code"), "ERROR");
  EXPECT_EQ(field(steps[0], "duration_ms"), "0");
  // The error record is written inside the step's span.
  bool found = false;
  for (const auto& line : c.lines())
    found = found || line.find("workflow.step{step_name=fetch event_type=vornex::StartEvent otel.status_code=ERROR "
                               "duration_ms=0}: vornex_core::event_loop: step failed step=fetch error=boom") !=
                         std::string::npos;
  EXPECT_TRUE(found);

  // The first run's records must go: its closed run span would satisfy the next closed_through()
  // at once, before the second run's spans had arrived.
  c.take();
  // The step sleeps 10 s against a limit of 5000 ms, so the limit is reached first and stop(1) is
  // never emitted.
  auto slow = build(std::move(WorkflowBuilder("t").step(
      make_step("slow", {kStart}, sleep_then(10s, [] { return stop(1); }), 0, 5000ms))));
  EXPECT_EQ(outcome_text(run_to_end(slow)), "step 'slow' timed out after 5000ms");
  steps = named(c.closed_through("workflow.run"), "workflow.step");
  ASSERT_EQ(steps.size(), 1u);
  // A timed-out step leaves its outcome fields declared but empty, unlike a failed one, which
  // records ERROR and a duration.
  EXPECT_TRUE(declared(steps[0], "otel.status_code"));
  EXPECT_EQ(field(steps[0], "otel.status_code"), std::nullopt);
  EXPECT_EQ(field(steps[0], "duration_ms"), std::nullopt);
}

TEST(Spans, SubWorkflowStepsAndTheChildRunNestUnderThem) {
  auto& c = SpanCapture::at("vornex_core::event_loop=info");
  SpanCapture::Use use(c);
  auto child = std::make_shared<const Workflow>(
      build(std::move(WorkflowBuilder("child").step(make_step("x", {kStart}, emit_fn([](const AnyEvent&) {
        return stop(2);
      }))))));
  // Makes the standalone step and both parallel branches alike: each accepts the start event,
  // passes its JSON to the shared child workflow and wraps the child's result in an "Out" event.
  auto branch = [&](std::string name) {
    SubWorkflowStep s;
    s.name = std::move(name);
    s.accepts.push_back(core::intern_event_type_name(kStart));
    s.workflow = child;
    s.input_mapper = std::make_shared<const InputMapper>([](const AnyEvent& e) { return e.to_json(); });
    s.output_mapper = std::make_shared<const OutputMapper>(
        [](Value v) -> EventPtr { return std::make_unique<core::DynamicEvent>("Out", std::move(v)); });
    return s;
  };
  ParallelSubWorkflowsStep fan;
  fan.name = "fan";
  fan.accepts.push_back(core::intern_event_type_name(kStart));
  fan.join_strategy = JoinStrategy::FirstCompletes;
  fan.branches = {branch("b1"), branch("b2")};

  WorkflowBuilder b("parent");
  b.add_subworkflow_step(branch("single"));
  b.add_parallel_subworkflows(std::move(fan));
  // Counts "Out" events. The first sees 0 and emits nothing, the second sees 1 and stops the run.
  // The parent thus ends only after both the single step and the parallel step have delivered, so
  // both spans can record OK.
  auto seen = std::make_shared<std::atomic<int>>(0);
  b.step(make_step("take", {"Out"}, emit_fn([seen](const AnyEvent&) -> EventPtr {
    return seen->fetch_add(1) == 1 ? stop(1) : nullptr;
  })));
  ASSERT_TRUE(run_to_end(build(std::move(b))));

  std::vector<log::SpanRecord> all;
  // Child runs close spans with the same name, so closed_through() may return before the parent
  // run has closed. The loop repeats until a run span with the workflow name "parent" is there.
  for (int i = 0; i < 5000; ++i) {
    all = c.closed_through("workflow.run");
    std::size_t parents = 0;
    for (const auto& r : named(all, "workflow.run")) parents += field(r, "workflow_name") == "parent";
    if (parents == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto subs = named(all, "workflow.subworkflow");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(field(subs[0], "step_name"), "single");
  EXPECT_EQ(field(subs[0], "event_type"), std::string(kStart));
  EXPECT_EQ(field(subs[0], "otel.status_code"), "OK");
  auto fans = named(all, "workflow.parallel_subworkflows");
  ASSERT_EQ(fans.size(), 1u);
  EXPECT_EQ(field(fans[0], "join_strategy"), "FirstCompletes");
  EXPECT_EQ(field(fans[0], "branch_count"), "2");
  EXPECT_EQ(field(fans[0], "otel.status_code"), "OK");
  // The child run started by the sub-workflow step is that step's child.
  std::size_t under_single = 0;
  // The fan's branches also start runs named "child", so the name alone isn't enough; the parent
  // id picks out the one belonging to the single step.
  for (const auto& r : named(all, "workflow.run"))
    if (field(r, "workflow_name") == "child" && r.parent == subs[0].id) ++under_single;
  EXPECT_EQ(under_single, 1u);
}

TEST(Spans, NoneAreMadeWhenTheirLevelIsOff) {
  auto& c = SpanCapture::at("warn");
  SpanCapture::Use use(c);
  ASSERT_TRUE(run_to_end(two_steps()));
  auto failing = build(std::move(WorkflowBuilder("f").step(make_step("fetch", {kStart}, fail_fn("boom")))));
  EXPECT_FALSE(run_to_end(failing));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for late closes, were there any spans
  EXPECT_TRUE(c.closed().empty());
  // Span context is printed with braces around its fields, so a line without an opening brace was
  // written outside any span.
  for (const auto& line : c.lines()) EXPECT_EQ(line.find('{'), std::string::npos) << line;
}

}  // namespace
