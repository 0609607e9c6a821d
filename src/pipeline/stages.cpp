// Stage execution: a sequential stage runs one workflow, a parallel stage runs its branches side by
// side and joins them; every workflow run's events are forwarded to the pipeline's channel, tagged
// with where they came from.
#include "pipeline/stages.h"

#include <fmt/format.h>

#include "engine/handler.h"
#include "runtime/runtime.h"
#include "runtime/task_set.h"

namespace vornex::pipeline::detail {

void log_record(log::Level level, std::string_view message,
                std::initializer_list<log::Field> fields) {
  if (log::enabled(level, kLogTarget)) log::event(level, kLogTarget, message, fields);
}

namespace {

using engine::WorkflowError;

/// The token counts and cost a forwarder saw on one run's usage events.
struct UsageSums {
  TokenUsage usage;
  double cost = 0.0;

  void add(const UsageSums& o) {
    usage += o.usage;
    cost += o.cost;
  }
};

/// Passes a workflow run's events to the pipeline's channel until the run's end marker, summing its
/// usage events. A branch's forwarder passes the marker on as well, a sequential stage's drops it.
rt::awaitable<UsageSums> forward_workflow_events(std::string stage,
                                                 std::optional<std::string> branch, Uuid run_id,
                                                 engine::EventStream stream, EventSender out) {
  UsageSums sums;
  for (;;) {
    auto item = co_await stream.recv();
    if (!item) {
      if (item.error().closed()) break;
      continue;  // lagged: the overwritten events are gone
    }
    std::shared_ptr<const core::AnyEvent> event = std::move(*item);
    const bool end = event->event_type() == core::kStreamEndType;
    if (end && !branch) break;
    if (const auto* usage = event->as<core::UsageEvent>()) {
      sums.usage += usage->usage;
      if (usage->cost_usd) sums.cost += *usage->cost_usd;
    }
    (void)out.send(PipelineEvent{stage, branch, run_id, std::move(event)});
    // Ends at the marker rather than when the stream closes: a step that kept its context keeps the
    // stream open.
    if (end) break;
  }
  co_return sums;
}

json::Value output_of(const core::AnyEvent& event) {
  if (const auto* stop = event.as<core::StopEvent>()) return stop->result;
  return event.to_json();
}

/// Waits for a run's outcome, for at most `timeout`; past it the wait is dropped, which aborts the
/// run.
rt::awaitable<engine::Result<engine::WorkflowResult>> wait_for_run(
    engine::WorkflowHandler handler, std::optional<Duration> timeout) {
  if (!timeout) {
    auto outcome = co_await std::move(handler).result();
    co_return outcome;
  }
  const rt::Instant deadline = rt::deadline_after(*timeout);
  auto timed = co_await rt::timeout_at(deadline, std::move(handler).result());
  if (!timed) co_return std::unexpected(WorkflowError::Timeout{*timeout});
  co_return std::move(*timed);
}

/// Whether a stage runs: yes without a condition; a failing condition is the stage's failure under
/// `label`.
rt::awaitable<std::expected<bool, PipelineError>> should_run(const Stage& stage,
                                                             const StatePtr& state,
                                                             const std::string& label) {
  if (!stage.condition) co_return true;
  auto go = co_await (*stage.condition)(state);
  if (!go) co_return std::unexpected(PipelineError::StageFailed{label, std::move(go.error())});
  co_return *go;
}

/// The stage's input: its mapper's answer, or the last recorded output.
rt::awaitable<std::expected<json::Value, PipelineError>> stage_input(const Stage& stage,
                                                                     const StatePtr& state,
                                                                     const std::string& label) {
  if (!stage.input_mapper) co_return state->last_result();
  auto mapped = co_await (*stage.input_mapper)(state);
  if (!mapped)
    co_return std::unexpected(PipelineError::StageFailed{label, std::move(mapped.error())});
  co_return std::move(*mapped);
}

rt::awaitable<StageOutcome> run_sequential(const Stage& stage, const StageEnv& env) {
  auto go = co_await should_run(stage, env.state, stage.name);
  if (!go) co_return std::move(go.error());
  if (!*go) {
    log_record(log::Level::Info, "stage skipped (condition false)", {{"stage", stage.name}});
    co_return Skipped{};
  }
  auto input = co_await stage_input(stage, env.state, stage.name);
  if (!input) co_return std::move(input.error());
  auto started = co_await stage.workflow->run_with_registry(std::move(*input), env.registry);
  if (!started) co_return PipelineError::Workflow{std::move(started.error())};
  engine::WorkflowHandler handler = std::move(*started);
  // The stream taken from the handler was subscribed before the run began, so every event of the
  // run reaches it.
  rt::Task<UsageSums> forwarder = rt::spawn(forward_workflow_events(
      stage.name, std::nullopt, handler.run_id(), std::move(*handler.take_stream()), env.events));
  auto outcome = co_await wait_for_run(std::move(handler), env.timeout);
  if (!outcome) {
    forwarder.abort();
    co_return PipelineError::StageFailed{stage.name, outcome.error().message()};
  }
  Completed done{output_of(*outcome->event), {}, 0.0};
  auto sums = co_await forwarder.join();
  if (sums) {
    done.usage = sums->usage;
    done.cost_usd = sums->cost;
  }
  co_return done;
}

/// What a branch runner hands back.
struct BranchDone {
  std::string name;
  engine::Result<engine::WorkflowResult> outcome = std::unexpected(WorkflowError::ChannelClosed{});
};

rt::awaitable<BranchDone> await_branch_result(engine::WorkflowHandler handler, std::string name,
                                              std::optional<Duration> timeout) {
  auto outcome = co_await wait_for_run(std::move(handler), timeout);
  co_return BranchDone{std::move(name), std::move(outcome)};
}

std::string branch_label(const std::string& stage, const std::string& branch) {
  return fmt::format("{}::{}", stage, branch);
}

rt::awaitable<StageOutcome> run_parallel(const ParallelStage& par, const StageEnv& env) {
  // Dropping the set cancels the runners still in it; each releases its run's handler, which aborts
  // the run.
  rt::TaskSet<BranchDone> runners;
  std::vector<rt::Task<UsageSums>> forwarders;
  auto abort_forwarders = [&] {
    for (const auto& f : forwarders) f.abort();
  };
  for (const Stage& branch : par.branches) {
    const std::string label = branch_label(par.name, branch.name);
    auto go = co_await should_run(branch, env.state, label);
    if (!go) {
      abort_forwarders();
      co_return std::move(go.error());
    }
    if (!*go) continue;
    auto input = co_await stage_input(branch, env.state, label);
    if (!input) {
      abort_forwarders();
      co_return std::move(input.error());
    }
    auto started = co_await branch.workflow->run_with_registry(std::move(*input), env.registry);
    if (!started) {
      abort_forwarders();
      co_return PipelineError::StageFailed{label, started.error().message()};
    }
    engine::WorkflowHandler handler = std::move(*started);
    forwarders.push_back(rt::spawn(forward_workflow_events(
        par.name, branch.name, handler.run_id(), std::move(*handler.take_stream()), env.events)));
    runners.spawn(await_branch_result(std::move(handler), branch.name, env.timeout));
  }

  UsageSums sums;
  if (par.join_strategy == JoinStrategy::WaitAll) {
    json::Value results = json::Value::object();
    while (auto next = co_await runners.join_next()) {
      if (!*next) {
        abort_forwarders();
        co_return PipelineError::StageFailed{par.name, next->error().message()};
      }
      BranchDone& done = **next;
      if (!done.outcome) {
        abort_forwarders();
        co_return PipelineError::StageFailed{branch_label(par.name, done.name),
                                             done.outcome.error().message()};
      }
      results[done.name] =
          output_of(*done.outcome->event);  // of two branches of one name, the later wins
    }
    for (const auto& f : forwarders) {
      auto joined = co_await f.join();
      if (joined) sums.add(*joined);
    }
    co_return Completed{std::move(results), sums.usage, sums.cost};
  }

  StageOutcome outcome = Completed{nullptr, {}, 0.0};
  auto first = co_await runners.join_next();
  if (first) {
    runners.abort_all();
    if (!*first) {
      outcome = PipelineError::StageFailed{par.name, first->error().message()};
    } else if (BranchDone& done = **first; !done.outcome) {
      outcome = PipelineError::StageFailed{branch_label(par.name, done.name),
                                           done.outcome.error().message()};
    } else {
      json::Value single = json::Value::object();
      single[done.name] = output_of(*done.outcome->event);
      outcome = Completed{std::move(single), {}, 0.0};
    }
  }
  // The losers' runs are asked to abort; their forwarders get a short while to finish and report
  // usage.
  for (const auto& f : forwarders) {
    auto joined = co_await rt::timeout(std::chrono::milliseconds(50), f.join());
    if (joined && *joined) sums.add(**joined);
  }
  if (auto* done = std::get_if<Completed>(&outcome)) {
    done->usage = sums.usage;
    done->cost_usd = sums.cost;
  }
  co_return outcome;
}

}  // namespace

rt::awaitable<StageOutcome> execute_pipeline_stage(StageKind stage, StageEnv env) {
  if (const auto* seq = std::get_if<Stage>(&stage)) {
    log::Span span = log::open_span(log::Level::Info, kLogTarget, "pipeline.stage.sequential", [&] {
      return std::vector<log::SpanField>{{"stage_name", seq->name}};
    });
    auto outcome = co_await rt::in_span(std::move(span), run_sequential(*seq, env));
    co_return outcome;
  }
  const auto& par = std::get<ParallelStage>(stage);
  log::Span span = log::open_span(log::Level::Info, kLogTarget, "pipeline.stage.parallel", [&] {
    return std::vector<log::SpanField>{log::SpanField::u64("branch_count", par.branches.size())};
  });
  auto outcome = co_await rt::in_span(std::move(span), run_parallel(par, env));
  co_return outcome;
}

}  // namespace vornex::pipeline::detail
