// Snapshot capture of a running run and resume from a snapshot, in memory, as JSON and as MessagePack.
#include "engine_test_util.h"

#include "core/event_types.h"

using namespace vornex;
using namespace vornex::engine;
using namespace vornex::engine::testing;

namespace {

// Drives small workflows to a known point, takes or hand-builds a snapshot, puts events into its
// pending list and resumes it, then checks what the new run sees. In the captured runs a semaphore
// shared between step and test marks the moment when the step has done its writes, so that the
// snapshot is not taken too early. A resumed step reports its context through the stop result, or
// the test reads the run's final outcome as text. The later tests cover live references that block
// a snapshot and serialised references that are rebuilt from the snapshot's metadata.
constexpr std::string_view kStart = core::StartEvent::kTypeId;

// Copies share one semaphore through the shared_ptr, so the copy captured by a step releases the
// copy held by the test. It starts with no permits, and a permit added before anyone waits is
// kept, so open() may run before or after pass() begins.
struct Gate {
  std::shared_ptr<rt::Semaphore> sem = std::make_shared<rt::Semaphore>(0);
  void open() const { sem->add_permits(1); }
  rt::awaitable<void> pass() const { (void)co_await sem->acquire(); }
};

// Steps of the captured run: the start step writes two state keys and signals; T1 and T2 serve the resumed run.
Workflow workflow(Gate ready, std::optional<core::SessionPausePolicy> policy = std::nullopt) {
  WorkflowBuilder b("orders");
  // Without a time limit a run that has nothing to route stays alive until it is aborted, which
  // the waiting test below depends on.
  b.timeout(std::nullopt);
  if (policy) b.session_pause_policy(*policy);
  // The gate is captured by value; the closure then keeps the semaphore alive for as long as the
  // workflow holds the step.
  b.step(make_step("start", {kStart}, [ready](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    Value nested{{"nested", true}};
    co_await ctx.set("a", 1);
    co_await ctx.set("b", std::move(nested));
    // Opened only after both writes have been awaited, so a snapshot taken after pass() holds "a"
    // and "b". Opening it earlier would let the capture race with the second write.
    ready.open();
    // No event follows, so the run neither stops nor gains a pending event of its own.
    co_return StepOutput::none();
  }));
  // Returning null emits nothing. The step's only purpose is to make T1 routable, so that the
  // event shows up in the collected events that the T2 step reads.
  b.step(make_step("t1", {"T1"}, emit_fn([](const AnyEvent&) { return nullptr; })));
  // Packs everything the resumed context offers into the stop result: run id, both state keys,
  // collected events and the form in which the event itself arrived. The test can then compare all
  // of it from outside the run.
  b.step(make_step("t2", {"T2"}, [](EventPtr ev, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto id = co_await ctx.run_id();
    auto state = co_await ctx.state_snapshot();
    auto collected = co_await ctx.collected_events_snapshot();
    co_return StepOutput::single(stop(Value{{"run_id", id->to_string()},
                                            {"a", state["a"].json},
                                            {"b", state["b"].json},
                                            {"t1", Value(collected["T1"])},
                                            {"start_seen", collected[std::string(kStart)].size()},
                                            {"dynamic", ev->as<core::DynamicEvent>() != nullptr},
                                            {"data", ev->to_json()}}));
  }));
  return build(std::move(b));
}

// Starts a run, waits until its start step has written its state, and snapshots it.
rt::awaitable<std::pair<core::WorkflowSnapshot, std::string>> capture(Workflow wf, Gate ready) {
  Value input{{"order", 7}};
  auto h = co_await wf.run(std::move(input));
  // Blocks until the start step has opened the gate; snapshotting straight after run() could find
  // the state still empty.
  co_await ready.pass();
  auto snap = co_await h->snapshot();
  EXPECT_TRUE(snap.has_value());
  EXPECT_TRUE(h->abort());  // the captured run goes on independently until aborted
  co_return std::pair{std::move(*snap), std::string("captured")};
}

TEST(Snapshot, CaptureHoldsStateEventsAndMetadata) {
  Gate ready;
  auto [snap, _] = run(capture(workflow(ready), ready));
  EXPECT_EQ(snap.version, 1u);
  EXPECT_EQ(snap.workflow_name, "orders");
  // The start event has already been routed and its step emitted nothing, so no event is left
  // waiting.
  EXPECT_TRUE(snap.pending_events.empty());
  EXPECT_EQ(snap.context_state.size(), 2u);
  EXPECT_EQ(snap.context_state["a"], core::StateValue::of_json(1));
  // A collected event is stored as its JSON form, not as the bare input: the input {"order":7}
  // becomes {"data":{"order":7}} because the start event carries it in a data field.
  EXPECT_EQ(snap.collected_events[std::string(kStart)], (std::vector<Value>{Value::parse(R"({"data":{"order":7}})")}));
  EXPECT_EQ(snap.metadata["run_id"], snap.run_id.to_string());
  EXPECT_EQ(snap.metadata["workflow_name"], "orders");
}

TEST(Snapshot, ResumeThroughJsonAndMessagePackContinuesTheRun) {
  Gate ready;
  auto wf = workflow(ready);
  auto [snap, _] = run(capture(wf, ready));
  // The capture leaves nothing pending, so the events that drive the resumed run are put in by
  // hand. Their order matters: T2 ends the run, and it must find T1 already collected. One has a
  // source step and the other has none, so both variants pass through each encoding.
  snap.pending_events = {core::SerializedEvent{"T1", Value{{"n", 1}}, std::string("a")},
                         core::SerializedEvent{"T2", Value{{"n", 2}}, std::nullopt}};
  auto json_text = core::workflow_snapshot_to_json(snap);
  ASSERT_TRUE(json_text);
  auto bytes = core::workflow_snapshot_to_msgpack(snap);
  ASSERT_TRUE(bytes);
  // Both encodings come from the same edited snapshot, so the assertions in the loop hold for
  // either form, and `form` names the one that failed.
  std::vector<std::pair<std::string, core::WorkflowSnapshot>> forms = {
      {"json", *core::workflow_snapshot_from_json(*json_text)},
      {"msgpack", *core::workflow_snapshot_from_msgpack(*bytes)}};
  for (auto& [form, restored] : forms) {
    // The workflow and snapshot are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, while captures stay in the temporary closure object. The later
    // tests follow the same pattern.
    auto out = run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<Result<WorkflowResult>> {
      auto h = co_await wf.resume(std::move(s));
      if (!h) co_return std::unexpected(std::move(h.error()));
      // Usage starts from zero on the resumed handle.
      EXPECT_EQ(h->usage_total(), core::TokenUsage{});
      co_return co_await std::move(*h).result();
    }(wf, std::move(restored)));
    auto v = stop_result(out);
    // The resumed run continues under the captured run's id and does not get a new one.
    EXPECT_EQ(v["run_id"], snap.run_id.to_string()) << form;
    EXPECT_EQ(v["a"], 1) << form;
    EXPECT_EQ(v["b"], (Value{{"nested", true}})) << form;
    EXPECT_EQ(v["t1"], Value::parse(R"([{"n":1}])")) << form;  // T1 was routed before T2
    // The one start event comes from the snapshot's history. A resume that sent a start event of
    // its own would run the start step again and raise this count to 2.
    EXPECT_EQ(v["start_seen"], 1) << form;
    EXPECT_EQ(v["dynamic"], true) << form;  // no deserialiser registered for T2
    EXPECT_EQ(v["data"], (Value{{"n", 2}})) << form;
  }
}

// With an empty pending list the resumed run has no event to route and no time limit to end it, so
// abort() is what finishes it.
TEST(Snapshot, ResumeWithoutPendingEventsWaitsUntilAborted) {
  Gate ready;
  auto wf = workflow(ready);
  auto [snap, _] = run(capture(wf, ready));
  auto text = run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<std::string> {
    auto h = co_await wf.resume(std::move(s));
    auto again = co_await h->snapshot();  // the resumed run is alive and routes nothing
    EXPECT_TRUE(again.has_value());
    EXPECT_TRUE(h->abort());
    co_return outcome_text(co_await std::move(*h).result());
  }(wf, std::move(snap)));
  EXPECT_EQ(text, "workflow aborted");
}

// The event type is looked up when the pending event is routed: resume() itself succeeds, and the
// missing step appears as the run's outcome.
TEST(Snapshot, PendingEventWithoutStepEndsResumedRunWithNoHandler) {
  Gate ready;
  auto wf = workflow(ready);
  auto [snap, _] = run(capture(wf, ready));
  snap.pending_events = {core::SerializedEvent{"Nobody", nullptr, std::nullopt}};
  auto text = run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<std::string> {
    auto h = co_await wf.resume(std::move(s));
    co_return outcome_text(co_await std::move(*h).result());
  }(wf, std::move(snap)));
  EXPECT_EQ(text, "no handler for event type: Nobody");
}

TEST(Snapshot, ResumeWithoutStepsIsAcceptedAndEndsWithNoHandler) {
  Gate ready;
  auto [snap, _] = run(capture(workflow(ready), ready));
  snap.pending_events = {core::SerializedEvent{"T1", nullptr, std::nullopt}};
  // A run needs a step; a resume does not.
  EXPECT_FALSE(WorkflowBuilder("none").build());
  // build() rejects a workflow without steps, as checked just above, while this variant accepts it
  // and leaves the step table empty.
  Workflow none = WorkflowBuilder("none").build_for_resume();
  EXPECT_TRUE(none.steps_by_event_type().empty());
  auto text = run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<std::string> {
    auto h = co_await wf.resume(std::move(s));
    // A rejected resume gets its own text, so that it can't be mistaken for the no-handler outcome
    // expected from an accepted one.
    if (!h) co_return "resume failed: " + h.error().message();
    co_return outcome_text(co_await std::move(*h).result());
  }(std::move(none), std::move(snap)));
  EXPECT_EQ(text, "no handler for event type: T1");
}

// Has a type name but no way to turn itself into bytes, so a snapshot under HardError has to fail
// while one of these is registered.
struct Live final : core::LiveObject {
  std::string_view type_name() const override { return "Live"; }
};

TEST(Snapshot, ResumedRunKeepsTheWorkflowsOwnSettings) {
  // A workflow that must never drop live references, publishes lifecycle notices and has a retry setting.
  WorkflowBuilder b("strict");
  b.timeout(std::nullopt)
      .session_pause_policy(core::SessionPausePolicy::HardError)
      .retry_config(std::make_shared<const RetryConfig>(RetryConfig{7, 10, 20, false, false}))
      .auto_publish_events(true);
  // Leaves a live reference in the session and emits nothing, so the run stays open for the
  // snapshot attempts that follow.
  b.step(make_step("hold", {"Hold"}, [](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto refs = co_await ctx.session_refs();
    (void)co_await refs->insert(std::make_shared<Live>());
    co_await ctx.set("retries",
                     ctx.settings(core::SettingsScope::Workflow).retry
                         ? Value(ctx.settings(core::SettingsScope::Workflow).retry->max_retries)
                         : Value(nullptr));
    co_return StepOutput::none();
  }));
  auto wf = build(std::move(b));
  // Built by hand, since no earlier run is needed: a name, an id and one pending event are enough
  // to start the step.
  core::WorkflowSnapshot snap;
  snap.workflow_name = "strict";
  snap.run_id = core::Uuid::random();
  snap.metadata = {{"run_id", snap.run_id.to_string()}, {"workflow_name", "strict"}};
  snap.pending_events = {core::SerializedEvent{"Hold", nullptr, std::nullopt}};
  auto seen = run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<std::vector<std::string>> {
    auto h = co_await wf.resume(std::move(s));
    auto stream = *h->take_stream();
    std::vector<std::string> out;
    // Wait for the step to finish, seen through its lifecycle notice.
    for (;;) {
      auto e = co_await stream.recv();
      if (!e) continue;
      // Lifecycle notices arrive as dynamic events with a "kind" entry. Other events on the stream
      // are skipped, and the break comes only once the step is reported complete, when the live
      // reference is certain to be in place.
      const auto* d = (*e)->as<core::DynamicEvent>();
      if (d && d->data.value("kind", "") == "step_completed") break;
    }
    out.push_back("published");
    auto snap = co_await h->snapshot();
    // The fixed part of the message, including its trailing space, is 48 characters long. Cutting
    // there drops the variable tail, so the comparison below can be exact.
    out.push_back(snap ? "captured" : snap.error().message().substr(0, 48));
    // A second attempt must fail as well, and the abort after it must still be accepted: a refused
    // snapshot neither removes the reference nor ends the run.
    auto second = co_await h->snapshot();
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(h->abort());
    co_return out;
  }(wf, std::move(snap)));
  EXPECT_EQ(seen, (std::vector<std::string>{"published", "session refs cannot be serialized for snapshot: "}));
}

TEST(Snapshot, ResumedRunCarriesTheWorkflowRetryConfiguration) {
  WorkflowBuilder b("r");
  b.retry_config(std::make_shared<const RetryConfig>(RetryConfig{7, 10, 20, false, false}));
  b.step(make_step("go", {"Go"}, [](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    // The stop value is max_retries, the first number in RetryConfig, so 7 shows that the setting
    // reached the resumed context. Null would mean that it had been lost.
    co_return StepOutput::single(
        stop(ctx.settings(core::SettingsScope::Workflow).retry
                 ? Value(ctx.settings(core::SettingsScope::Workflow).retry->max_retries)
                 : Value(nullptr)));
  }));
  auto wf = build(std::move(b));
  core::WorkflowSnapshot snap;
  snap.workflow_name = "r";
  snap.run_id = core::Uuid::random();
  snap.pending_events = {core::SerializedEvent{"Go", nullptr, std::nullopt}};
  auto r = run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<Result<WorkflowResult>> {
    auto h = co_await wf.resume(std::move(s));
    co_return co_await std::move(*h).result();
  }(wf, std::move(snap)));
  EXPECT_EQ(stop_result(r), Value(7));
}

// The same refusal for a run started normally instead of resumed, here checked by error type and
// not by text.
TEST(Snapshot, CaptureFailureUnderHardErrorLeavesTheRunGoing) {
  Gate ready;
  auto wf = build(std::move(WorkflowBuilder("w")
                                .timeout(std::nullopt)
                                .session_pause_policy(core::SessionPausePolicy::HardError)
                                .step(make_step("s", {kStart},
                                                [ready](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
                                                  auto refs = co_await ctx.session_refs();
                                                  (void)co_await refs->insert(std::make_shared<Live>());
                                                  // Opened after the insert, so the snapshot is
                                                  // certain to meet the live reference. In the other
                                                  // order the capture could succeed.
                                                  ready.open();
                                                  co_return StepOutput::none();
                                                }))
                                .step(make_step("end", {"End"}, emit_fn([](const AnyEvent&) { return stop("ok"); })))));
  auto out = run([](Workflow wf, Gate ready) -> rt::awaitable<std::string> {
    auto h = co_await wf.run(Value::object());
    co_await ready.pass();
    auto snap = co_await h->snapshot();
    EXPECT_FALSE(snap.has_value());
    if (!snap) {
      EXPECT_TRUE(snap.error().is<WorkflowError::SessionRefsNotSerializable>());
    }
    EXPECT_TRUE(h->abort());  // the loop is still there to serve it
    co_return outcome_text(co_await std::move(*h).result());
  }(wf, ready));
  EXPECT_EQ(out, "workflow aborted");
}

// A serialisable value rebuilt from its bytes.
struct Token final : core::SessionRefSerializable {
  core::Bytes bytes;
  explicit Token(core::Bytes b) : bytes(std::move(b)) {}
  std::string_view type_name() const override { return "Token"; }
  // The bytes are the whole value, so what the deserialiser below builds can be compared directly
  // with the record's data.
  std::expected<std::vector<std::uint8_t>, core::SessionRefError> serialize() const override { return bytes; }
  std::string_view vornex_type_tag() const override { return "token"; }
};

SessionRefDeserializers token_deserializers() {
  // The map key must equal the record's type_tag and match vornex_type_tag(). The function copies
  // the span's bytes into the new token, which therefore doesn't depend on the caller's buffer.
  return {{"token", [](std::span<const std::uint8_t> b) -> std::expected<std::shared_ptr<core::SessionRefSerializable>,
                                                                         core::SessionRefError> {
             return std::make_shared<Token>(core::Bytes(b.begin(), b.end()));
           }}};
}

TEST(Snapshot, ResumeRebuildsSerialisedSessionReferencesUnderTheirKeys) {
  // Chosen before the workflow is built, because the step looks up the same key under which the
  // records are stored.
  const auto key = core::Uuid::random();
  WorkflowBuilder b("w");
  b.session_pause_policy(core::SessionPausePolicy::PickleOrSerialize);
  b.step(make_step("use", {"Use"}, [key](EventPtr, Context ctx) -> rt::awaitable<Result<StepOutput>> {
    auto refs = co_await ctx.session_refs();
    auto value = co_await refs->get_serializable(key);
    auto life = co_await refs->lifetime_of(key);
    auto token = std::dynamic_pointer_cast<Token>(value);
    // If the key is absent or holds another type, the cast gives null and "bytes" becomes null.
    // The plain resume checks rely on this to see that nothing was rebuilt.
    co_return StepOutput::single(stop(Value{{"bytes", token ? Value(token->bytes) : Value(nullptr)},
                                            {"context_drop", life == core::RefLifetime::UntilContextDrop}}));
  }));
  auto wf = build(std::move(b));
  // Places the given records unchanged under the reserved metadata key, so malformed shapes reach
  // the resume code as they are.
  auto snapshot_with = [&](Value records) {
    core::WorkflowSnapshot s;
    s.workflow_name = "w";
    s.run_id = core::Uuid::random();
    s.metadata = {{std::string(core::kSerializedSessionRefsKey), std::move(records)}};
    s.pending_events = {core::SerializedEvent{"Use", nullptr, std::nullopt}};
    return s;
  };
  auto resume = [&](core::WorkflowSnapshot s, SessionRefDeserializers d) {
    return run([](Workflow wf, core::WorkflowSnapshot s, SessionRefDeserializers d) -> rt::awaitable<Result<WorkflowResult>> {
      auto h = co_await wf.resume_with_session_refs(std::move(s), d);
      if (!h) co_return std::unexpected(std::move(h.error()));
      co_return co_await std::move(*h).result();
    }(wf, std::move(s), std::move(d)));
  };
  const std::string k = key.to_string();
  // The data array holds one number per byte. 1 and 255 come back unchanged, which also covers the
  // top of the byte range.
  EXPECT_EQ(stop_result(resume(snapshot_with(Value{{k, {{"type_tag", "token"}, {"data", {1, 255}}}}}), token_deserializers())),
            Value::parse(R"({"bytes":[1,255],"context_drop":true})"));
  // A string stands for its UTF-8 bytes.
  EXPECT_EQ(stop_result(resume(snapshot_with(Value{{k, {{"type_tag", "token"}, {"data", "hi"}}}}), token_deserializers()))["bytes"],
            Value::parse("[104,105]"));
  // A plain resume rebuilds nothing and checks nothing.
  for (Value records :
       {Value{{k, {{"type_tag", "token"}, {"data", {1}}}}}, Value::array({1}), Value{{k, 3}}}) {
    auto plain =
        run([](Workflow wf, core::WorkflowSnapshot s) -> rt::awaitable<Result<WorkflowResult>> {
          auto h = co_await wf.resume(std::move(s));
          if (!h) co_return std::unexpected(std::move(h.error()));
          co_return co_await std::move(*h).result();
        }(wf, snapshot_with(std::move(records))));
    // Malformed records, such as an array or the number 3, don't stop a plain resume: the run
    // still completes and the step finds no token.
    EXPECT_EQ(stop_result(std::move(plain))["bytes"], nullptr);
  }

  // Only the start of the message is kept, since the decode failures go on with a detail that
  // isn't compared.
  struct Case {
    const char* name;
    Value records;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"not an object", Value::array({1}), "__vornex_serialized_session_refs metadata is not a JSON object"},
      {"bad key", Value{{"nope", {{"type_tag", "token"}, {"data", {1}}}}}, "invalid RegistryKey 'nope'"},
      {"record not an object", Value{{k, 3}}, "record for key " + k + " is not an object"},
      {"missing tag", Value{{k, {{"data", {1}}}}}, "record for key " + k + " missing type_tag"},
      {"missing data", Value{{k, {{"type_tag", "token"}}}}, "record for key " + k + " missing data"},
      {"number data", Value{{k, {{"type_tag", "token"}, {"data", 7}}}}, "failed to decode data bytes for " + k + ": "},
      {"byte above 255", Value{{k, {{"type_tag", "token"}, {"data", {256}}}}}, "failed to decode data bytes for " + k + ": "},
      {"unknown tag", Value{{k, {{"type_tag", "other"}, {"data", {1}}}}},
       "no registered deserializer for type_tag 'other' (key " + k + ")"},
  };
  // Every record is checked, also when no deserialiser is given: nothing then can be rebuilt.
  for (const auto& c : cases)
    for (const bool with_deserializers : {true, false}) {
      SCOPED_TRACE(with_deserializers ? "with deserialisers" : "without deserialisers");
      // With an empty map the "token" records have no deserialiser either, yet the expected text
      // stays the same. Faults in the record's shape or data must therefore be reported ahead of
      // the tag lookup.
      auto r = resume(snapshot_with(c.records),
                      with_deserializers ? token_deserializers() : SessionRefDeserializers{});
      ASSERT_FALSE(r) << c.name;
      const auto* e = r.error().as<WorkflowError::SessionRefsNotRestored>();
      ASSERT_NE(e, nullptr) << c.name;
      // Each case has a single fault, so exactly one entry is expected.
      ASSERT_EQ(e->failures.size(), 1u) << c.name;
      EXPECT_EQ(e->failures[0].substr(0, c.message_start.size()), c.message_start)
          << c.name << ": " << e->failures[0];
      // rfind with position 0 can match only at the beginning, which makes this a starts-with
      // test.
      EXPECT_EQ(r.error().message().rfind("session refs cannot be restored from snapshot: [", 0),
                0u)
          << c.name;
    }
}

}  // namespace
