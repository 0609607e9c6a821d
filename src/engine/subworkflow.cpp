// Sub-workflow and parallel sub-workflow steps: child runs with retries and back-off, and the branch joins.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/backoff.h"
#include "engine/internal/run.h"
#include "runtime/task_set.h"

namespace vornex::engine {

namespace detail {
namespace {

// Runs steps that start other workflows, either one child or several in parallel, and feeds their
// results back to the parent run. Both execute functions publish lifecycle events when
// auto_publish is on, time the work, then hand output to finish_step or an error to the run's
// failures channel. Each child goes through run_subworkflow_with_retry, which repeats run_attempt
// with back-off between tries. Parallel branches retry independently in one task set, and
// join_branches turns their outcomes into the step's single result.
const core::RetryConfig& default_retry() {
  static const core::RetryConfig config{};
  return config;
}

// The step's own configuration, else the run's workflow, pipeline and provider scopes, else the default.
const core::RetryConfig& retry_for(const SubWorkflowStep& step, const Context& context) {
  if (step.retry_config) return *step.retry_config;
  for (auto scope : {core::SettingsScope::Workflow, core::SettingsScope::Pipeline,
                     core::SettingsScope::Provider})
    if (const auto& retry = context.settings(scope).retry) return *retry;
  return default_retry();
}

// One attempt: a fresh child run on the parent's registry, so that session references the child's result
// carries stay resolvable in the parent for their lifetime.
rt::awaitable<Result<EventPtr>> run_attempt(const SubWorkflowStep& step, const AnyEvent& event,
                                            std::shared_ptr<core::SessionRefRegistry> registry) {
  // The mapper runs again on every attempt, so it must be able to map the same event repeatedly.
  json::Value input = (*step.input_mapper)(event);
  auto started = co_await step.workflow->run_with_registry(std::move(input), std::move(registry));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Only a placeholder, since Result needs an initial state; both paths below overwrite it.
  Result<WorkflowResult> outcome = std::unexpected(WorkflowError::ChannelClosed{});
  // The timeout belongs to one attempt, not to the whole retry sequence. Its deadline is computed
  // after the child has started, so time spent in run_with_registry does not count against it.
  if (!step.timeout) {
    outcome = co_await std::move(*started).result();
  } else {
    // Past the deadline the wait is cancelled, which drops the child's handler and so aborts the child.
    auto timed = co_await rt::timeout_at(rt::deadline_after(*step.timeout), std::move(*started).result());
    if (!timed) co_return std::unexpected(WorkflowError::StepTimeout{step.name, whole_millis(*step.timeout)});
    outcome = std::move(*timed);
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  json::Value value;
  // A child that ends with a StopEvent contributes just that event's result; one that ends with
  // another event type contributes the whole event as JSON. The output mapper must cope with both
  // shapes if the child can end either way.
  if (const auto* stop = outcome->event->as<core::StopEvent>()) {
    value = stop->result;
  } else {
    value = outcome->event->to_json();
  }
  co_return (*step.output_mapper)(std::move(value));
}

}  // namespace

// Returns the first successful attempt's event, or the error of the last attempt once retries run
// out. Errors are not told apart: a start failure, a timeout and a failed child run are all
// retried alike.
rt::awaitable<Result<EventPtr>> run_subworkflow_with_retry(const SubWorkflowStep& step, const AnyEvent& event,
                                                           const Context& context) {
  const core::RetryConfig& config = retry_for(step, context);
  // Fetched once and shared by every attempt, so a retry sees the same registry as the attempt
  // before it.
  auto registry = co_await context.session_refs();
  // Widened before the addition: a max_retries of 4294967295 gives 4294967296, where 32-bit
  // arithmetic would wrap to 0. The value is used for the log line only.
  const std::uint64_t max_attempts = std::uint64_t{config.max_retries} + 1;
  Result<EventPtr> failure = std::unexpected(WorkflowError::ChannelClosed{});
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto outcome = co_await run_attempt(step, event, registry);
    if (outcome) co_return std::move(outcome);
    failure = std::move(outcome);
    log_event(log::Level::Warn, "sub-workflow attempt failed",
              {{"step", step.name},
               {"attempt", std::to_string(std::uint64_t{attempt} + 1)},
               {"max_attempts", std::to_string(max_attempts)},
               {"error", failure.error().message()}});
    // Checked before sleeping, so no back-off follows the final failure. With max_retries 2,
    // attempts 0, 1 and 2 run with delays after 0 and 1; with max_retries 0 there is one attempt
    // and no delay.
    if (attempt >= config.max_retries) break;
    co_await rt::sleep_for(core::backoff_delay(config, attempt));
  }
  co_return std::move(failure);
}

// The step, event and context are taken by value so the coroutine frame owns them across
// suspensions. event_type is only a view, so its text must stay valid until step_started has been
// published.
rt::awaitable<void> execute_subworkflow_step(SubWorkflowStep step, EventPtr event,
                                             std::string_view event_type, Context context,
                                             std::shared_ptr<RunShared> run, log::Span span,
                                             std::uint64_t dispatch) {
  if (run->auto_publish) publish_lifecycle_event(*run, "step_started", step.name, event_type, std::nullopt, std::nullopt);
  // The measured time covers all attempts and the back-off between them.
  const rt::Instant started = rt::now();
  auto outcome = co_await run_subworkflow_with_retry(step, *event, context);
  const std::uint64_t ms = whole_millis(rt::now() - started);
  record_outcome(span, ms, outcome.has_value());
  if (outcome) {
    if (run->auto_publish) {
      publish_lifecycle_event(*run, "step_completed", step.name, std::nullopt, ms, std::nullopt);
      publish_step_progress(*run, step.name);
    }
    std::vector<EventPtr> output;
    output.push_back(std::move(*outcome));
    // Called whether or not auto_publish is on, because that flag governs only the published
    // events. The dispatch number is passed back unchanged to identify the dispatch being
    // finished.
    run->finish_step(dispatch, std::move(output), step.name);
  } else {
    // Taken once as text because the lifecycle event, the log and the failure sent to the run all
    // carry the same message.
    const std::string message = outcome.error().message();
    if (run->auto_publish) publish_lifecycle_event(*run, "step_failed", step.name, std::nullopt, ms, message);
    log_event(log::Level::Error, "sub-workflow step failed", {{"step", step.name}, {"error", message}});
    (void)run->failures.send(WorkflowError::SubWorkflowFailed{step.name, message});
  }
}

namespace {

struct BranchOutcome {
  std::string name;
  // Position in the step's branch list; WaitAll uses it to undo completion order.
  std::size_t index = 0;
  Result<EventPtr> outcome = std::unexpected(WorkflowError::ChannelClosed{});
};

// A branch's own failure travels as a value inside BranchOutcome, together with its name. An error
// from join_next therefore concerns the task itself, not the child workflow's result.
rt::awaitable<BranchOutcome> run_parallel_branch(SubWorkflowStep branch, EventPtr event, Context context,
                                                 std::size_t index) {
  auto outcome = co_await run_subworkflow_with_retry(branch, *event, context);
  co_return BranchOutcome{std::move(branch.name), index, std::move(outcome)};
}

// Joins both names so the error shows which branch failed: step "fan" with branch "a" is reported
// as "fan::a".
WorkflowError branch_failed(const std::string& step, std::string_view branch, const WorkflowError& error) {
  return WorkflowError::SubWorkflowFailed{fmt::format("{}::{}", step, branch), error.message()};
}

WorkflowError join_failed(const rt::JoinError& error) {
  return WorkflowError::Context{"parallel sub-workflow branch join failed: " + error.message()};
}

// Joins the branches by the step's strategy; the set's destructor cancels whatever still runs.
rt::awaitable<Result<std::vector<EventPtr>>> join_branches(const ParallelSubWorkflowsStep& step,
                                                           rt::TaskSet<BranchOutcome>& set) {
  const std::size_t count = step.branches.size();
  if (step.join_strategy == JoinStrategy::WaitAll) {
    // One slot per branch, filled by index. If branches 0, 1 and 2 finish as 2, 0, 1, the events
    // still come out in the order 0, 1, 2.
    std::vector<EventPtr> ordered(count);
    while (auto next = co_await set.join_next()) {
      if (!*next) co_return std::unexpected(join_failed(next->error()));
      auto& branch = **next;
      // The first failure seen ends the wait without collecting the other branches, and results
      // already gathered are dropped.
      if (!branch.outcome) co_return std::unexpected(branch_failed(step.name, branch.name, branch.outcome.error()));
      ordered[branch.index] = std::move(*branch.outcome);
    }
    co_return ordered;
  }
  // Under FirstCompletes a failed branch does not end the wait. Just the latest failure is kept,
  // and it is reported only if no branch succeeds.
  std::optional<std::pair<std::string, WorkflowError>> last_failure;
  while (auto next = co_await set.join_next()) {
    if (!*next) co_return std::unexpected(join_failed(next->error()));
    auto& branch = **next;
    if (branch.outcome) {
      std::vector<EventPtr> one;
      one.push_back(std::move(*branch.outcome));
      co_return one;
    }
    last_failure.emplace(std::move(branch.name), std::move(branch.outcome.error()));
  }
  // Reached with no recorded failure only when the set yielded no branch at all.
  if (!last_failure)
    co_return std::unexpected(
        branch_failed(step.name, "", WorkflowError::Context{"parallel sub-workflow had no branches"}));
  co_return std::unexpected(branch_failed(step.name, last_failure->first, last_failure->second));
}

}  // namespace

rt::awaitable<void> execute_parallel_subworkflows_step(ParallelSubWorkflowsStep step,
                                                       EventPtr event, std::string_view event_type,
                                                       Context context,
                                                       std::shared_ptr<RunShared> run,
                                                       log::Span span, std::uint64_t dispatch) {
  if (run->auto_publish) publish_lifecycle_event(*run, "step_started", step.name, event_type, std::nullopt, std::nullopt);
  const rt::Instant started = rt::now();
  Result<std::vector<EventPtr>> outcome = std::vector<EventPtr>{};
  {
    // The branches' runs nest in this step's span.
    rt::TaskSet<BranchOutcome> set;
    // Each branch gets its own clone of the event, since an EventPtr has a single owner and the
    // branches run concurrently.
    for (std::size_t i = 0; i < step.branches.size(); ++i)
      set.spawn_child(run_parallel_branch(step.branches[i], event->clone_boxed(), context, i));
    // With no branches, WaitAll skips the join and succeeds with an empty event list, while
    // FirstCompletes goes on to join_branches and fails there, as nothing can complete first.
    if (!step.branches.empty() || step.join_strategy == JoinStrategy::FirstCompletes)
      outcome = co_await join_branches(step, set);
  }
  // Read after the task set's scope has closed, so the duration includes the set's destruction.
  const std::uint64_t ms = whole_millis(rt::now() - started);
  record_outcome(span, ms, outcome.has_value());
  if (outcome) {
    if (run->auto_publish) {
      publish_lifecycle_event(*run, "step_completed", step.name, std::nullopt, ms, std::nullopt);
      publish_step_progress(*run, step.name);
    }
    run->finish_step(dispatch, std::move(*outcome), step.name);
  } else {
    const std::string message = outcome.error().message();
    if (run->auto_publish) publish_lifecycle_event(*run, "step_failed", step.name, std::nullopt, ms, message);
    log_event(log::Level::Error, "parallel sub-workflows step failed", {{"step", step.name}, {"error", message}});
    (void)run->failures.send(WorkflowError::SubWorkflowFailed{step.name, message});
  }
}

}  // namespace detail
}  // namespace vornex::engine
