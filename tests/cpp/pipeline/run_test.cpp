// Pipeline runs: validation, sequential and parallel stages, time-outs, control, persistence,
// events, resume.
#include "pipeline_test_util.h"

using namespace vornex;
using namespace vornex::pipeline;
using namespace vornex::pipeline::testing;

namespace {

// Names are compared exactly: "a" and "A" differ, and the empty name is a name like the others,
// allowed once but refused as a duplicate when it comes twice.
TEST(Validate, RefusesEmptyAndDuplicateTopLevelNames) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, "pipeline validation failed: pipeline must have at least one stage"},  {{"a"}, ""},
      {{"a", "b", "a"}, "pipeline validation failed: duplicate stage name: 'a'"}, {{"a", "A"}, ""},
      {{"", ""}, "pipeline validation failed: duplicate stage name: ''"},         {{""}, ""},
  };
  // One workflow serves all the stages, as only names and the number of stages matter to these
  // cases.
  auto wf = workflow(plus_one);
  for (const auto& c : cases) {
    std::vector<StageKind> stages;
    for (const auto& n : c.names) stages.emplace_back(stage(n, wf));
    auto r = validate(pipeline_of("p", std::move(stages)));
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  // Branch names take no part: two branches named alike, one named like another stage.
  ParallelStage par{"fan", {stage("x", wf), stage("x", wf), stage("a", wf)}, JoinStrategy::WaitAll};
  EXPECT_TRUE(validate(pipeline_of("p", {stage("a", wf), par})));
}

// Each stage adds one to the output of the stage before it, so input 1 becomes 2, 3 and then 4.
// The last stage's output is also the run's final output.
TEST(Sequential, OutputsFlowFromStageToStage) {
  auto wf = workflow(plus_one);
  auto r = run_to_end(pipeline_of("p", {stage("a", wf), stage("b", wf), stage("c", wf)}), Value(1));
  ASSERT_TRUE(r) << outcome_text(r);
  EXPECT_EQ(r->final_output, Value(4));
  ASSERT_EQ(r->stage_results.size(), 3u);
  EXPECT_EQ(r->stage_results[0].name, "a");
  EXPECT_EQ(r->stage_results[2].output, Value(4));
  // A step that records no usage leaves both fields absent, which is distinct from a recorded
  // zero.
  EXPECT_FALSE(r->stage_results[1].usage.has_value());
  EXPECT_FALSE(r->stage_results[1].cost_usd.has_value());
}

TEST(Sequential, ConditionsAndMappers) {
  // Each stage wraps its input in an array, so the nesting depth shows how many stages a value has
  // passed through.
  auto wf = workflow([](const Value& v) { return Value::array({v}); });
  Stage skipped = stage("skip", wf);
  skipped.condition = condition([](const PipelineState&) { return false; });
  Stage mapped = stage("mapped", wf);
  // The mapper looks up an earlier stage by name and ignores the default input. The lookup is
  // dereferenced unchecked, which holds because "first" has finished before "mapped" begins.
  mapped.input_mapper = mapper([](const PipelineState& s) -> std::expected<Value, std::string> {
    return Value("from " + s.stage_result("first")->dump());
  });
  // After a skipped stage the default input is still the output of the stage before it.
  auto r = run_to_end(pipeline_of("p", {stage("first", wf), skipped, stage("after", wf), mapped}),
                      Value(7));
  ASSERT_TRUE(r) << outcome_text(r);
  // A skipped stage keeps its place in the results, with the flag set and a null output, so
  // positions still match the pipeline's stages.
  ASSERT_EQ(r->stage_results.size(), 4u);
  EXPECT_TRUE(r->stage_results[1].skipped);
  EXPECT_EQ(r->stage_results[1].output, Value(nullptr));
  // "first" turns 7 into [7]. "after" gets that [7], not the skipped stage's null, and wraps it
  // again.
  EXPECT_EQ(r->stage_results[2].output, Value::parse("[[7]]"));
  EXPECT_EQ(r->final_output, Value::parse(R"(["from [7]"])"));
  EXPECT_EQ(LogCapture::get().take("stage skipped (condition false)").size(), 1u);

  // A failing condition or mapper fails its stage with its text; nothing after it runs.
  Stage bad = stage("bad", wf);
  bad.condition = condition(
      [](const PipelineState&) { return std::unexpected(std::string("ValueError: nope")); });
  // The last stage would fail with "ran" if it were started, so an error that names 'bad' also
  // shows that the run stopped there.
  auto failed =
      run_to_end(pipeline_of("p", {stage("first", wf), bad, stage("never", failing("ran"))}));
  EXPECT_EQ(outcome_text(failed), "stage 'bad' failed: ValueError: nope");
}

// With no stage output to use, the final output falls back to the pipeline's input, and the usage
// total stays at its zero default.
TEST(Sequential, EveryStageSkippedGivesTheInput) {
  Stage s = stage("s", workflow(plus_one));
  s.condition = condition([](const PipelineState&) { return false; });
  auto r = run_to_end(pipeline_of("p", {s}), Value::parse(R"({"x":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_output, Value::parse(R"({"x":1})"));
  EXPECT_EQ(r->usage_total, TokenUsage{});
}

TEST(Sequential, FailuresAndTimeOuts) {
  // Created before the first run so that the sleeps and limits below are measured on virtual time
  // instead of being waited out.
  rt::VirtualTime vt;
  auto failed = run_to_end(pipeline_of("p", {stage("s", failing("boom"))}));
  EXPECT_EQ(outcome_text(failed), "stage 's' failed: step 'step' failed: boom");

  Pipeline slow = pipeline_of("p", {stage("slow", workflow(plus_one, 5s))});
  // The limit of 2s ends a step that needs 5s. A per-stage time-out is reported as a failure of
  // that stage, with the stage's name in the text.
  slow.timeout_per_stage = 2s;
  EXPECT_EQ(outcome_text(run_to_end(slow)), "stage 'slow' failed: workflow timed out after 2s");

  Pipeline total = pipeline_of("p", {stage("slow", workflow(plus_one, 2s))});
  // Here the whole run is limited: 1500ms pass before the 2s step is done. The error names no
  // stage, and the duration is printed in milliseconds because it is not a whole number of
  // seconds.
  total.total_timeout = 1500ms;
  EXPECT_EQ(outcome_text(run_to_end(total)), "pipeline timed out after 1500ms");
}

// Makes a usage event in which just the prompt tokens and the cost are set. An absent `cost`
// stands for a call without a known price.
core::UsageEvent usage(std::uint32_t prompt, std::optional<double> cost) {
  core::UsageEvent e;
  e.usage.prompt_tokens = prompt;
  e.cost_usd = cost;
  return e;
}

TEST(Sequential, UsageAndCostAreSummed) {
  // The two events add up to 4,400,000,000 prompt tokens, more than the 4,294,967,295 that 32 bits
  // can hold. The sum has to stop at that maximum instead of wrapping round, first within a stage
  // and then in the total over both stages.
  auto wf = workflow(plus_one, rt::Duration::zero(),
                     {usage(4000000000u, 0.25), usage(400000000u, std::nullopt)});
  auto r = run_to_end(pipeline_of("p", {stage("a", wf), stage("b", wf)}));
  ASSERT_TRUE(r) << outcome_text(r);
  ASSERT_TRUE(r->stage_results[0].usage);
  EXPECT_EQ(r->stage_results[0].usage->prompt_tokens, 4294967295u);
  // The event without a cost adds nothing and does not make the sum absent: 0.25 per stage, 0.5
  // for the two.
  EXPECT_EQ(r->stage_results[0].cost_usd, 0.25);
  EXPECT_EQ(r->usage_total.prompt_tokens, 4294967295u);
  EXPECT_DOUBLE_EQ(r->cost_total_usd, 0.5);
}

TEST(Parallel, JoinStrategies) {
  rt::VirtualTime vt;
  // A branch that ignores its input and answers `v` after `d`, so the delays alone decide the
  // order in which branches finish.
  auto value = [](int v, rt::Duration d) {
    return workflow([v](const Value&) { return Value(v); }, d);
  };
  // Gives the output as JSON text on success and the error message on failure, so that both kinds
  // of case compare as one string.
  auto out = [&](ParallelStage par) {
    auto r = run_to_end(pipeline_of("p", {std::move(par)}));
    return r ? r->final_output.dump() : r.error().message();
  };
  // The branch outputs are gathered in one object keyed by branch name. Its keys come out sorted,
  // although "b" is listed first and finishes first.
  EXPECT_EQ(
      out({"fan", {stage("b", value(2, 1s)), stage("a", value(1, 2s))}, JoinStrategy::WaitAll}),
      R"({"a":1,"b":2})");
  // Two branches of one name share a key, so a single value remains: 2, from the branch that is
  // both listed last and finished last.
  EXPECT_EQ(
      out({"fan", {stage("x", value(1, 1s)), stage("x", value(2, 2s))}, JoinStrategy::WaitAll}),
      R"({"x":2})");
  // Without branches there is nothing to wait for: the collecting strategy gives its empty object.
  EXPECT_EQ(out({"fan", {}, JoinStrategy::WaitAll}), "{}");
  // With no winner to report, this strategy gives null rather than an empty object.
  EXPECT_EQ(out({"fan", {}, JoinStrategy::FirstCompletes}), "null");
  // The winner's output is still wrapped in an object under its branch name, so the next stage can
  // tell which branch it came from.
  EXPECT_EQ(out({"fan",
                 {stage("slow", value(1, 5s)), stage("fast", value(2, 1s))},
                 JoinStrategy::FirstCompletes}),
            R"({"fast":2})");
  // One failed branch fails the whole stage, even though "ok" would succeed a second later. The
  // error joins stage and branch name with "::".
  EXPECT_EQ(out({"fan",
                 {stage("ok", value(1, 2s)), stage("bad", failing("boom", 1s))},
                 JoinStrategy::WaitAll}),
            "stage 'fan::bad' failed: step 'step' failed: boom");
  // A failure counts as a completion: "bad" ends at 1s and decides the stage, and the later
  // success of "ok" at 2s is not waited for.
  EXPECT_EQ(out({"fan",
                 {stage("ok", value(1, 2s)), stage("bad", failing("boom", 1s))},
                 JoinStrategy::FirstCompletes}),
            "stage 'fan::bad' failed: step 'step' failed: boom");

  Pipeline timed =
      pipeline_of("p", {ParallelStage{"fanout",
                                      {stage("quick", value(1, 1s)), stage("slow", value(2, 9s))},
                                      JoinStrategy::WaitAll}});
  // The per-stage limit holds for each branch on its own: "quick" is done at 1s, "slow" would need
  // 9s and is stopped at 3s. The error therefore names the branch and not just the stage.
  timed.timeout_per_stage = 3s;
  EXPECT_EQ(outcome_text(run_to_end(timed)),
            "stage 'fanout::slow' failed: workflow timed out after 3s");
}

TEST(Events, ProgressAndForwardedEventsInOrder) {
  auto seq = workflow(plus_one);
  auto par = ParallelStage{"fan", {stage("b1", seq)}, JoinStrategy::WaitAll};
  auto events = run([](std::shared_ptr<const engine::Workflow> wf,
                       ParallelStage par) -> rt::awaitable<std::vector<PipelineEvent>> {
    PipelineHandler h = start(pipeline_of("p", {stage("a", wf), stage("b", wf), par}), StartPoint{},
                              std::make_shared<core::SessionRefRegistry>());
    // The stream has to be taken first, because `result()` consumes the handler. Events sent
    // during the run are then read from the stream afterwards.
    auto stream = *h.take_stream();
    auto outcome = co_await std::move(h).result();
    EXPECT_TRUE(outcome);
    // The stream ends with the run: no handler is left to keep it open.
    co_return co_await drain(std::move(stream));
  }(seq, par));
  std::vector<std::string> progress;
  std::vector<std::string> ends;
  for (const auto& e : events) {
    const auto* p = e.event->as<core::ProgressEvent>();
    if (p != nullptr && p->kind == core::ProgressKind::Pipeline) {
      // Pipeline progress belongs to no single workflow run and so carries the nil id. Forwarded
      // workflow events are told apart by their non-nil id below.
      EXPECT_EQ(e.workflow_run_id, Uuid{});
      progress.push_back(e.stage_name + " " + std::to_string(p->current) + "/" +
                         std::to_string(*p->total) + " " + std::to_string(*p->percent));
      continue;
    }
    EXPECT_NE(e.workflow_run_id, Uuid{});  // the run that produced it
    if (e.event->event_type() == core::kStreamEndType)
      ends.push_back(e.stage_name + "/" + e.branch_name.value_or("-"));
  }
  // The counter starts at 1 and a parallel stage counts once, whatever its number of branches. The
  // percentages are single-precision values: 100/3 is held as 33.333332, where a double would
  // print 33.333333.
  EXPECT_EQ(progress,
            (std::vector<std::string>{"a 1/3 33.333332", "b 2/3 66.666664", "fan 3/3 100.000000"}));
  // A branch's end marker is passed on; a sequential stage's is not.
  EXPECT_EQ(ends, (std::vector<std::string>{"fan/b1"}));
}

TEST(Control, PauseMidStageAndResume) {
  rt::VirtualTime vt;
  auto quick = workflow(plus_one);
  auto slow = workflow(plus_one, 10s);
  // Builds the same pipeline anew for each use, since starting a run takes the pipeline over, and
  // resuming needs matching pipeline and stage names.
  auto pipeline = [&] {
    return pipeline_of("p", {stage("a", quick), stage("b", slow), stage("c", quick)});
  };
  auto snapshot = run([](Pipeline p) -> rt::awaitable<PipelineSnapshot> {
    PipelineHandler h =
        start(std::move(p), StartPoint{Value(1)}, std::make_shared<core::SessionRefRegistry>());
    // At 5s stage "a" is done and "b" is halfway through its 10s sleep, so the pause falls in the
    // middle of a stage.
    co_await rt::sleep_for(5s);
    // Progress counts the stage in hand from 1, so "b" shows as 2. The snapshot's index below
    // counts from 0 and names the stage to run next, so the same "b" is 1 there.
    EXPECT_EQ(h.progress().current_stage_index, 2u);
    auto paused = co_await std::move(h).pause();
    EXPECT_TRUE(paused);
    // `pause()` answers with either a snapshot or a finished result. `std::get` throws if the run
    // had already ended, which the timing above rules out.
    co_return std::get<PipelineSnapshot>(std::move(*paused));
  }(pipeline()));
  EXPECT_EQ(snapshot.current_stage_index, 1u);
  // The interrupted stage leaves no result behind. "a" alone is recorded, and "b" runs again from
  // its beginning on resume.
  ASSERT_EQ(snapshot.completed_stages.size(), 1u);
  EXPECT_EQ(snapshot.input, Value(1));

  Pipeline resumed = pipeline();
  // The check comes before the start and before the snapshot is turned into a start point, while
  // both can still be compared.
  ASSERT_TRUE(check_resume(resumed, snapshot));
  auto r = run([](Pipeline p, PipelineSnapshot s) -> rt::awaitable<RunOutcome> {
    PipelineHandler h = start(std::move(p), resume_point(std::move(s)),
                              std::make_shared<core::SessionRefRegistry>());
    co_return co_await std::move(h).result();
  }(std::move(resumed), snapshot));
  ASSERT_TRUE(r) << outcome_text(r);
  // A resumed run keeps its id. The carried output 2 of "a" goes into "b", giving 3 and then 4
  // from "c", and the carried result counts among the three.
  EXPECT_EQ(r->run_id, snapshot.run_id);
  EXPECT_EQ(r->final_output, Value(4));
  EXPECT_EQ(r->stage_results.size(), 3u);
}

TEST(Control, AbortDropAndLatePause) {
  rt::VirtualTime vt;
  auto slow = workflow(plus_one, 10s);
  auto aborted = run([](std::shared_ptr<const engine::Workflow> wf) -> rt::awaitable<RunOutcome> {
    PipelineHandler h = start(pipeline_of("p", {stage("a", wf)}), StartPoint{},
                              std::make_shared<core::SessionRefRegistry>());
    // Gives the run time to get into its 10s stage, so that the requests below reach a run that is
    // busy.
    co_await rt::sleep_for(1s);
    EXPECT_TRUE(h.resume_in_place());  // read and discarded: the stage goes on
    EXPECT_TRUE(h.abort());
    // Once the abort is accepted the handler refuses further requests at once. There is no
    // suspension between the two calls, so this does not depend on the run having reacted yet.
    EXPECT_EQ(h.snapshot().error().message(), "channel closed");
    co_return co_await std::move(h).result();
  }(slow));
  EXPECT_EQ(outcome_text(aborted), "pipeline was aborted");

  // A pause that comes after the last stage finished answers with the run's result, not a lost
  // outcome.
  auto late = run([](std::shared_ptr<const engine::Workflow> wf) -> rt::awaitable<std::string> {
    PipelineHandler h = start(pipeline_of("p", {stage("a", wf)}), StartPoint{Value(1)},
                              std::make_shared<core::SessionRefRegistry>());
    // The event stream closes once the run has let go of everything, its control queue first: no
    // clock to race against.
    (void)co_await drain(h.stream_events());
    // After the run has let go of its control queue an abort has nobody to reach and fails.
    // `pause()` below still succeeds because it can fall back on the stored outcome.
    EXPECT_EQ(h.abort().error().message(), "channel closed");
    auto paused = co_await std::move(h).pause();
    if (!paused) co_return paused.error().message();
    // The finished run gives the other alternative of the pause answer, the full result: input 1
    // plus one is 2.
    co_return std::get<PipelineResult>(*paused).final_output.dump();
  }(workflow(plus_one)));
  EXPECT_EQ(late, "2");
}

TEST(Persist, CallbacksAfterEveryRecordedStage) {
  auto indices = std::make_shared<std::vector<std::string>>();
  // Counts the calls of the typed callback, not the failures: the call that finds 0 fails and
  // later ones succeed.
  auto failures = std::make_shared<int>(0);
  Pipeline p = pipeline_of("p", {stage("a", workflow(plus_one)), stage("b", workflow(plus_one))});
  p.on_persist = std::make_shared<const PersistFn>(
      [indices, failures](PipelineSnapshot s) -> rt::awaitable<std::expected<void, PipelineError>> {
        // Recorded before the outcome is decided, so the failing call appears in the list too.
        indices->push_back("typed " + std::to_string(s.current_stage_index) + " " +
                           std::to_string(s.completed_stages.size()));
        // The first call fails: the JSON callback is then not called for that stage, and the run
        // goes on.
        if ((*failures)++ == 0)
          co_return std::unexpected(PipelineError::PersistFailed{"ValueError: disk full"});
        co_return std::expected<void, PipelineError>{};
      });
  p.on_persist_json = std::make_shared<const PersistJsonFn>(
      [indices](std::string text) -> rt::awaitable<std::expected<void, PipelineError>> {
        // The text handed to the callback must be readable by the snapshot reader, as a stored
        // snapshot would be on resume.
        auto back = pipeline_snapshot_from_json(text);
        EXPECT_TRUE(back);
        indices->push_back("json " + std::to_string(back->current_stage_index));
        co_return std::expected<void, PipelineError>{};
      });
  // Discards lines captured earlier, so that the count of one warning below covers this run alone.
  LogCapture::get().take();
  auto r = run_to_end(std::move(p), Value(0));
  ASSERT_TRUE(r) << outcome_text(r);
  // The index in a snapshot is already past the recorded stage: 1 after "a", 2 after "b". "json 1"
  // is absent because the typed callback failed for that stage.
  EXPECT_EQ(*indices, (std::vector<std::string>{"typed 1 1", "typed 2 2", "json 2"}));
  auto warned = LogCapture::get().take("persist callback failed (continuing)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("persist callback failed: ValueError: disk full"), std::string::npos);
}

TEST(Resume, ChecksAndSeeding) {
  auto wf = workflow(plus_one);
  Pipeline p = pipeline_of("etl", {stage("ingest", wf), stage("load", wf)});
  PipelineSnapshot s;
  s.pipeline_name = "etl";
  // One past the stage count of 2. An index equal to the count is a legal resume point, as the end
  // of this test shows.
  s.current_stage_index = 3;
  EXPECT_EQ(check_resume(p, s).error().message(),
            "pipeline validation failed: snapshot stage index 3 exceeds pipeline stage count 2");
  s.current_stage_index = 1;
  s.pipeline_name = "other";
  EXPECT_EQ(check_resume(p, s).error().message(),
            "pipeline validation failed: snapshot pipeline name 'other' does not match this "
            "pipeline 'etl'");
  s.pipeline_name = "etl";
  // Recorded results are matched with the pipeline's stages by position, so a name that does exist
  // in the pipeline is still refused in the wrong place.
  s.completed_stages = {StageResult{"load", Value(1), false, 0, {}, {}}};
  EXPECT_EQ(check_resume(p, s).error().message(),
            "pipeline validation failed: completed stage 0 name 'load' does not match pipeline "
            "stage 'ingest'");

  // A carried skipped stage adds no output: the next stage gets what it would have got without the
  // pause.
  p.stages.push_back(stage("last", wf));
  s.completed_stages = {StageResult{"ingest", Value(5), false, 3, {}, {}},
                        StageResult{"load", nullptr, true, 0, {}, {}}};
  s.current_stage_index = 2;
  // Chosen to differ from the carried 5: "last" gives 6 from the output of "ingest", but would
  // give 1 if it fell back to the pipeline's input.
  s.input = Value(0);
  ASSERT_TRUE(check_resume(p, s));
  auto resume = [](Pipeline p, PipelineSnapshot s) -> rt::awaitable<RunOutcome> {
    // Has to be read before the snapshot is moved into the start point.
    const std::uint64_t index = s.current_stage_index;
    PipelineHandler h = start(std::move(p), resume_point(std::move(s)),
                              std::make_shared<core::SessionRefRegistry>());
    // The run task may already have begun its first stage.
    const std::uint32_t counter = h.progress().current_stage_index;
    // The counter equals the carried index until a stage begins and is one higher from then on.
    // Either value is right, depending on how far the run task has come.
    EXPECT_TRUE(counter == index || counter == index + 1) << counter;
    co_return co_await std::move(h).result();
  };
  auto r = run(resume(p, s));
  ASSERT_TRUE(r) << outcome_text(r);
  EXPECT_EQ(r->final_output, Value(6));
  EXPECT_EQ(r->stage_results.size(), 3u);
  // At the stage count nothing runs: the carried results make the outcome.
  s.current_stage_index = 3;
  // The snapshot still carries two results although the index is 3. No third result is made up,
  // and the output is 5, from the last carried stage that was not skipped.
  auto done = run(resume(p, s));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->final_output, Value(5));
  EXPECT_EQ(done->stage_results.size(), 2u);
}

// The stage succeeds on its first try, so the test shows that a retry configuration leaves the
// result alone and is logged once with its limit.
TEST(Run, RetryConfigIsOnlyReported) {
  Pipeline p = pipeline_of("p", {stage("a", workflow(plus_one))});
  p.retry_config = std::make_shared<const core::RetryConfig>(core::RetryConfig{.max_retries = 7});
  LogCapture::get().take();
  auto r = run_to_end(std::move(p), Value(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_output, Value(2));
  auto lines = LogCapture::get().take("pipeline-level retry_config stored");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("max_retries=7"), std::string::npos) << lines[0];
}

}  // namespace
