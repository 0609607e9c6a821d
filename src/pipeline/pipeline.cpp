// The pipeline definition's checks, the start of a run, and the run task with its stage loop.
#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "pipeline/stages.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

namespace vornex::pipeline {

using detail::Completed;
using detail::EventSender;
using detail::kLogTarget;
using detail::log_record;
using detail::Skipped;
using detail::StageOutcome;

// Checks pipeline definitions and snapshots, then drives a run as a spawned task. `start` creates
// the channels, gives one end of each to a `Run` and the other to the returned handler; both also
// share the stage counter and the session refs. The run takes its stages in order, each in a child
// task, records what they gave in a result list and in the state, and ends with a result, a
// snapshot or an error. `validate` belongs before `start` and `check_resume` before
// `resume_point`, since the later steps do not repeat those checks.
const std::string& stage_name(const StageKind& stage) {
  // The spelled-out return type keeps this a reference into the entry; a deduced one would return
  // a copy that dies at once. The name is valid as long as `stage` is.
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, stage);
}

std::expected<Pipeline, PipelineError> validate(Pipeline pipeline) {
  if (pipeline.stages.empty())
    return std::unexpected(
        PipelineError::ValidationFailed{"pipeline must have at least one stage"});
  // Stage counts are reported in 32 bits, so a longer list is refused here.
  if (pipeline.stages.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(PipelineError::ValidationFailed{
        fmt::format("pipeline has {} stages, more than {}", pipeline.stages.size(),
                    std::numeric_limits<std::uint32_t>::max())});
  // Holds views into the names inside `pipeline.stages`, which must stay untouched until the loop
  // ends. Branch names of a parallel stage are not compared.
  std::unordered_set<std::string_view> seen;
  for (const StageKind& stage : pipeline.stages) {
    const std::string& name = stage_name(stage);
    if (!seen.insert(name).second)
      return std::unexpected(
          PipelineError::ValidationFailed{fmt::format("duplicate stage name: '{}'", name)});
  }
  return pipeline;
}

std::expected<void, PipelineError> check_resume(const Pipeline& pipeline,
                                                const PipelineSnapshot& snapshot) {
  const std::size_t count = pipeline.stages.size();
  // An index equal to the count passes: with 3 stages, 3 means that no stage is left to run, while
  // 4 is refused.
  if (snapshot.current_stage_index > count)
    return std::unexpected(PipelineError::ValidationFailed{
        fmt::format("snapshot stage index {} exceeds pipeline stage count {}",
                    snapshot.current_stage_index, count)});
  if (snapshot.pipeline_name != pipeline.name)
    return std::unexpected(PipelineError::ValidationFailed{
        fmt::format("snapshot pipeline name '{}' does not match this pipeline '{}'",
                    snapshot.pipeline_name, pipeline.name)});
  // Entries are matched by position, so a completed stage that was renamed or reordered is caught,
  // while stages added behind the completed ones are accepted.
  for (std::size_t i = 0; i < snapshot.completed_stages.size(); ++i) {
    const std::string& carried = snapshot.completed_stages[i].name;
    // Has to come before the lookup below, which would otherwise read past the end of `stages`.
    if (i >= count)
      return std::unexpected(PipelineError::ValidationFailed{fmt::format(
          "completed stage {} name '{}' has no pipeline stage: the pipeline has {} stages", i,
          carried, count)});
    if (carried != stage_name(pipeline.stages[i]))
      return std::unexpected(PipelineError::ValidationFailed{
          fmt::format("completed stage {} name '{}' does not match pipeline stage '{}'", i, carried,
                      stage_name(pipeline.stages[i]))});
  }
  return {};
}

// Keeps the run id, so the resumed run goes on under the same one, and moves the larger values out
// of the snapshot instead of copying them.
StartPoint resume_point(PipelineSnapshot snapshot) {
  StartPoint from;
  from.input = std::move(snapshot.input);
  from.run_id = snapshot.run_id;
  from.start_index = snapshot.current_stage_index;
  from.carried = std::move(snapshot.completed_stages);
  from.shared_state = std::move(snapshot.shared_state);
  return from;
}

namespace {

constexpr std::size_t kEventCapacity = 256;

// Drops fractions, so 1.9 ms becomes 1. Negative spans give 0, because the cast to unsigned would
// turn them into huge numbers.
std::uint64_t whole_millis(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

/// How the stage loop ended: every stage done, paused (with the snapshot), or the run's error.
using LoopOutcome = std::variant<PipelineResult, PipelineSnapshot, PipelineError>;

/// Everything one run task owns.
class Run {
 public:
  // `state_` is built from `results_`, so `results_` must stay declared before it: members are
  // initialized in declaration order, not in the order written here. On a resume the carried
  // entries thus feed both the result list and the state.
  Run(Pipeline pipeline, StartPoint from, std::shared_ptr<core::SessionRefRegistry> refs,
      rt::OneshotSender<RunOutcome> result_tx, rt::OneshotSender<PipelineSnapshot> snapshot_tx,
      EventSender events, rt::Receiver<PipelineControl> control_rx,
      std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : p_(std::move(pipeline)),
        run_id_(from.run_id),
        start_index_(from.start_index),
        results_(std::move(from.carried)),
        state_(std::make_shared<PipelineState>(std::move(from.input), results_, from.shared_state)),
        refs_(std::move(refs)),
        result_tx_(std::move(result_tx)),
        snapshot_tx_(std::move(snapshot_tx)),
        events_(std::move(events)),
        control_rx_(std::move(control_rx)),
        counter_(std::move(counter)) {}

  // Runs the stage loop, under a deadline if one is set, and turns the way it ended into messages
  // for the handler. Each of the three endings sends on `result_tx_`. Failed sends are ignored,
  // since the handler may be gone by then.
  rt::awaitable<void> run() {
    if (p_.retry_config && log::enabled(log::Level::Trace, kLogTarget)) {
      log_record(log::Level::Trace,
                 "pipeline-level retry_config stored; per-step propagation pending wave 2A.B",
                 {{"pipeline", p_.name},
                  {"max_retries", std::to_string(p_.retry_config->max_retries)},
                  {"initial_delay_ms", std::to_string(p_.retry_config->initial_delay_ms)},
                  {"max_delay_ms", std::to_string(p_.retry_config->max_delay_ms)}});
    }
    // A placeholder that each path below overwrites before it is read.
    LoopOutcome outcome = PipelineError::ChannelClosed{};
    if (!p_.total_timeout) {
      outcome = co_await stage_loop();
    } else {
      // Past the deadline the loop is dropped wherever it is, a running stage or a persist
      // callback.
      const rt::Instant deadline = rt::deadline_after(*p_.total_timeout);
      auto timed = co_await rt::timeout_at(deadline, stage_loop());
      if (timed) {
        outcome = std::move(*timed);
      } else {
        // Carries the configured limit, not a measured time: a limit of 1500 ms reports 1500 even
        // when the timer fires a little later.
        outcome = PipelineError::Timeout{whole_millis(*p_.total_timeout)};
      }
    }
    // The handler's `pause` waits for the snapshot first and turns to the result only when none
    // comes, so a snapshot is sent for a pause and for no other ending.
    if (auto* result = std::get_if<PipelineResult>(&outcome)) {
      (void)result_tx_.send(std::move(*result));
    } else if (auto* snapshot = std::get_if<PipelineSnapshot>(&outcome)) {
      (void)snapshot_tx_.send(std::move(*snapshot));
      (void)result_tx_.send(std::unexpected(PipelineError::Paused{}));
    } else {
      (void)result_tx_.send(std::unexpected(std::move(std::get<PipelineError>(outcome))));
    }
  }

 private:
  // `index` is the stage a resume begins with: `i` when stage i was dropped or not yet begun, `i +
  // 1` once it has been recorded in `results_`.
  PipelineSnapshot capture(std::uint64_t index) const {
    return capture_pipeline_snapshot(p_.name, run_id_, index, results_, *state_);
  }

  // Announces the stage that is about to start and counts it already: stage 0 of 4 is published as
  // 1 of 4, 25 percent. Without a receiver the event is not even built.
  void publish_progress(std::size_t i, std::uint32_t total, const std::string& name) {
    if (!events_.has_receivers()) return;
    const auto current = static_cast<std::uint32_t>(std::min<std::uint64_t>(i + 1, UINT32_MAX));
    auto progress =
        std::make_shared<core::ProgressEvent>(core::ProgressKind::Pipeline, current, name, run_id_);
    progress->total = total;
    progress->percent = progress_percent(current, total);
    (void)events_.send(PipelineEvent{name, std::nullopt, Uuid{}, std::move(progress)});
  }

  /// Runs one stage in a task of its own while watching the control queue: a pause or an abort
  /// drops the stage at once. Nothing (the stage's outcome is in `out`) or how the loop ends.
  rt::awaitable<std::optional<LoopOutcome>> run_stage(std::size_t i, StageOutcome& out) {
    const StageKind& stage = p_.stages[i];
    auto [tx, rx] = rt::channel<StageOutcome>();
    detail::StageEnv env{state_, events_, p_.timeout_per_stage, refs_};
    // The lambda captures nothing and its coroutine takes everything by value: captures would live
    // in the closure, which is gone when this function returns, while parameters live in the
    // coroutine's own frame.
    auto body = [](StageKind stage, detail::StageEnv env,
                   rt::Sender<StageOutcome> tx) -> rt::awaitable<void> {
      StageOutcome outcome =
          co_await detail::execute_pipeline_stage(std::move(stage), std::move(env));
      (void)tx.send(std::move(outcome));
    };
    // A child task: the stage's spans and workflow runs nest in this stage's span.
    rt::Task<void> task = rt::spawn_child(body(stage, std::move(env), std::move(tx)));
    // Also runs when the total timeout destroys this frame in the middle of a wait, so the child
    // task is told to stop on each way out.
    rt::detail::ScopeExit abandon([&] { task.abort(); });  // a finished task ignores it
    for (;;) {
      // `control_open_` switches the second wait off. A closed queue would otherwise report its
      // end again on each turn and keep the loop spinning.
      auto item = co_await rt::select(rt::recv_from(rx), rt::recv_from(control_rx_, control_open_));
      if (item.index() == 0) {
        auto& got = std::get<0>(item);
        // The only sender was moved into the child task, so an empty receive means that the task
        // ended without sending. It becomes a failure of this stage.
        if (!got) {
          out = PipelineError::StageFailed{stage_name(stage),
                                           "the stage's execution ended without an outcome"};
        } else {
          out = std::move(*got);
        }
        co_return std::nullopt;
      }
      // `Resume` matches none of the branches below: the message is used up and the loop goes back
      // to waiting for the stage.
      auto& message = std::get<1>(item);
      if (!message) {
        control_open_ = false;  // every handler is gone: the run goes on without control
      } else if (*message == PipelineControl::Pause) {
        // The dropped stage has no entry in `results_`, so the snapshot points at `i` and a resume
        // runs this stage again from its beginning.
        co_return LoopOutcome(capture(i));
      } else if (*message == PipelineControl::Abort) {
        co_return LoopOutcome(PipelineError::Aborted{});
      }
    }
  }

  // Calls the snapshot callback first, then the JSON one; a failure of the first skips the second.
  // The control queue is not read meanwhile: a pause or abort that arrives now waits for the next
  // stage's check, and after the last stage the run still ends with its result.
  rt::awaitable<void> persist(std::uint64_t next_index) {
    PipelineSnapshot snapshot = capture(next_index);
    std::optional<PipelineError> failure;
    if (p_.on_persist) {
      // Copies only when the JSON callback needs the snapshot afterwards.
      PipelineSnapshot copy = p_.on_persist_json ? snapshot : std::move(snapshot);
      auto done = co_await (*p_.on_persist)(std::move(copy));
      if (!done) failure = std::move(done.error());
    }
    if (!failure && p_.on_persist_json) {
      auto text = pipeline_snapshot_to_json(snapshot);
      if (!text) {
        failure = std::move(text.error());
      } else {
        auto done = co_await (*p_.on_persist_json)(std::move(*text));
        if (!done) failure = std::move(done.error());
      }
    }
    if (failure)
      log_record(log::Level::Warn, "persist callback failed (continuing)",
                 {{"pipeline", p_.name}, {"error", failure->message()}});
  }

  rt::awaitable<LoopOutcome> stage_loop() {
    const std::size_t count = p_.stages.size();
    const auto total = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    // Clamped to `count`, so a start index at the end runs no stage and goes straight to a result
    // made of the carried entries.
    for (std::size_t i = start_index_ < count ? static_cast<std::size_t>(start_index_) : count;
         i < count; ++i) {
      const std::string& name = stage_name(p_.stages[i]);
      // Stored before the stage runs, so the handler's progress includes the running stage: in a
      // run of 4 stages it reads 100 percent while the last one is still at work.
      counter_->store(i + 1, std::memory_order_relaxed);
      publish_progress(i, total, name);
      // Picks up a message queued between stages, for example during a persist callback, before
      // new work starts. At most one is taken; a further one is met in `run_stage`.
      if (std::optional<PipelineControl> message = control_rx_.try_recv()) {
        if (*message == PipelineControl::Pause) co_return LoopOutcome(capture(i));
        if (*message == PipelineControl::Abort) co_return LoopOutcome(PipelineError::Aborted{});
      }
      log::Span span = log::open_span(log::Level::Info, kLogTarget, "pipeline.stage", [&] {
        return std::vector<log::SpanField>{{"stage_name", name},
                                           log::SpanField::u64("stage_index", i),
                                           {"duration_ms", std::nullopt},
                                           {"skipped", std::nullopt}};
      });
      StageOutcome outcome = Skipped{};
      // Two answers come back: `end` is set when a pause or abort stops the run, `outcome` tells
      // what the stage gave. `end` is checked first, because in that case `outcome` still holds
      // its starting value `Skipped`.
      auto end = co_await rt::in_span(span, stage_in_span(i, name, outcome, span));
      if (end) co_return std::move(*end);
      if (auto* failure = std::get_if<PipelineError>(&outcome))
        co_return LoopOutcome(std::move(*failure));
      // Reached after a skipped stage too, since that also has its entry in `results_`. `i + 1`
      // makes a resume begin with the following stage.
      if (p_.on_persist || p_.on_persist_json) co_await rt::in_span(span, persist(i + 1));
    }
    PipelineResult result;
    result.pipeline_name = p_.name;
    result.run_id = run_id_;
    // A skipped stage records no output, so when the last stage was skipped this can come from an
    // earlier one.
    result.final_output = state_->last_result();
    // Moved out, so no snapshot may be captured after this point.
    result.stage_results = std::move(results_);
    for (const auto& [key, value] : state_->shared_state().items())
      result.shared_state.emplace(key, value);
    result.usage_total = state_->usage_total();
    result.cost_total_usd = state_->cost_total_usd();
    result.session_refs = refs_;
    co_return LoopOutcome(std::move(result));
  }

  /// Steps 5 to 9 of one stage, inside its span: run it and record what it gave.
  rt::awaitable<std::optional<LoopOutcome>> stage_in_span(std::size_t i, const std::string& name,
                                                          StageOutcome& outcome,
                                                          const log::Span& span) {
    if (log::enabled(log::Level::Info, kLogTarget))
      log_record(log::Level::Info, "executing pipeline stage",
                 {{"pipeline", p_.name}, {"stage", name}, {"index", std::to_string(i)}});
    const rt::Instant started = rt::now();
    auto end = co_await run_stage(i, outcome);
    // Leaves before anything is recorded, so a paused or aborted stage appears neither in the
    // state nor in the results.
    if (end) co_return end;
    const std::uint64_t ms = whole_millis(rt::now() - started);
    StageResult r;
    r.name = name;
    r.duration_ms = ms;
    if (auto* done = std::get_if<Completed>(&outcome)) {
      // Has to read `output` before the next line moves it into the result entry.
      state_->record_output(name, done->output, done->usage, done->cost_usd);
      r.output = std::move(done->output);
      // A default usage and a cost of 0.0 leave their fields in the entry unset.
      if (done->usage != TokenUsage{}) r.usage = done->usage;
      if (done->cost_usd != 0.0) r.cost_usd = done->cost_usd;  // a NaN cost is kept
    } else if (std::holds_alternative<Skipped>(outcome)) {
      // The state is left alone, so a following stage without an input mapper gets the same input
      // this one would have had.
      r.skipped = true;
    } else {
      co_return std::nullopt;  // a failure: nothing is recorded
    }
    span.record_u64("duration_ms", ms);
    span.record_bool("skipped", r.skipped);
    // Nothing is awaited between `record_output` and this line, so the deadline cannot cut in
    // between and a snapshot finds the state and the list in step.
    results_.push_back(std::move(r));
    co_return std::nullopt;
  }

  Pipeline p_;
  Uuid run_id_;
  std::uint64_t start_index_;
  std::vector<StageResult> results_;
  // Handed to each stage's child task as well. This task records into it only after the stage's
  // outcome has arrived, which keeps it unchanged while conditions and input mappers read it.
  std::shared_ptr<PipelineState> state_;
  std::shared_ptr<core::SessionRefRegistry> refs_;
  rt::OneshotSender<RunOutcome> result_tx_;
  rt::OneshotSender<PipelineSnapshot> snapshot_tx_;
  EventSender events_;
  rt::Receiver<PipelineControl> control_rx_;
  bool control_open_ = true;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// The coroutine's frame owns the `Run`, so the object that `run()` works on lives until the task
// ends. Its sending ends go with it, which releases a handler still waiting for a snapshot.
rt::awaitable<void> run_task(std::unique_ptr<Run> run, log::Span span) {
  co_await rt::in_span(std::move(span), run->run());
}

}  // namespace

PipelineHandler start(Pipeline pipeline, StartPoint from,
                      std::shared_ptr<core::SessionRefRegistry> session_refs) {
  // Taken before `pipeline` is moved into the run below, as are the span's fields.
  const auto total =
      static_cast<std::uint32_t>(std::min<std::size_t>(pipeline.stages.size(), UINT32_MAX));
  auto [result_tx, result_rx] = rt::oneshot<RunOutcome>();
  auto [snapshot_tx, snapshot_rx] = rt::oneshot<PipelineSnapshot>();
  EventSender events = rt::broadcast<PipelineEvent>(kEventCapacity);
  // Subscribed before the task exists, so the handler's stream sees every event of the run.
  PipelineEventStream subscription = events.subscribe();
  auto [control_tx, control_rx] = rt::channel<PipelineControl>();
  // Begins at the start index, so a resume at index 2 of 4 reports 50 percent before its first
  // stage starts.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(from.start_index);
  log::Span span = log::open_span(log::Level::Info, kLogTarget, "pipeline.run", [&] {
    return std::vector<log::SpanField>{{"pipeline_name", pipeline.name},
                                       log::SpanField::u64("stage_count", pipeline.stages.size())};
  });
  // `session_refs` and `counter` are copied here, not moved, because the handler receives the same
  // shared objects below.
  auto run = std::make_unique<Run>(std::move(pipeline), std::move(from), session_refs,
                                   std::move(result_tx), std::move(snapshot_tx), std::move(events),
                                   std::move(control_rx), counter);
  (void)rt::spawn(run_task(std::move(run), std::move(span)));
  return PipelineHandler(std::move(result_rx), std::move(snapshot_rx), std::move(subscription),
                         std::move(control_tx), std::move(counter), total, std::move(session_refs));
}

}  // namespace vornex::pipeline
