// Step dispatch and the execution of regular steps, with the lifecycle notices and progress events they publish.
#include <exception>
#include <limits>

#include "engine/internal/run.h"
#include "runtime/thread_state.h"

namespace vornex::engine::detail {

void record_outcome(const log::Span& span, std::uint64_t duration_ms, bool ok) {
  if (!span) return;
  span.record_u64("duration_ms", duration_ms);
  span.record("otel.status_code", ok ? "OK" : "ERROR");
}

std::uint64_t whole_millis(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::shared_ptr<const AnyEvent> lifecycle_notice(std::string_view kind, std::optional<std::string_view> step_name,
                                                 std::optional<std::string_view> event_type,
                                                 std::optional<std::uint64_t> duration_ms,
                                                 std::optional<std::string_view> error) {
  json::Value notice = json::Value::object();
  notice["kind"] = kind;
  if (step_name) notice["step_name"] = *step_name;
  if (event_type) notice["event_type"] = *event_type;
  if (duration_ms) notice["duration_ms"] = *duration_ms;
  if (error) notice["error"] = *error;
  return std::make_shared<const core::DynamicEvent>("vornex::lifecycle", std::move(notice));
}

void publish_lifecycle_event(const RunShared& run, std::string_view kind, std::optional<std::string_view> step_name,
                             std::optional<std::string_view> event_type, std::optional<std::uint64_t> duration_ms,
                             std::optional<std::string_view> error) {
  run.publish(lifecycle_notice(kind, step_name, event_type, duration_ms, error));
}

const Route& RouteTable::find(std::string_view type) {
  const Key key{type.data(), type.size()};
  auto it = routes_.find(key);
  if (it == routes_.end()) it = routes_.emplace(key, make(type)).first;
  return it->second;
}

Route RouteTable::make(std::string_view type) const {
  Route route;
  if (type == core::StopEvent::static_event_type()) route.kind = Route::Kind::Stop;
  if (type == core::InputRequestEvent::static_event_type()) route.kind = Route::Kind::InputRequest;
  auto found = steps_.find(type);
  if (found != steps_.end()) route.steps = &found->second;
  if (!publish_) return route;
  route.routed = lifecycle_notice("event_routed", std::nullopt, type, std::nullopt, std::nullopt);
  if (route.steps == nullptr) return route;
  for (const WorkflowStep& step : *route.steps) {
    StepNotices& notices = route.notices.emplace_back();
    if (const auto* regular = std::get_if<StepRegistration>(&step)) {
      notices.started = lifecycle_notice("step_started", regular->name, type, std::nullopt, std::nullopt);
      notices.completed_at_once = lifecycle_notice("step_completed", regular->name, std::nullopt, 0, std::nullopt);
    }
  }
  return route;
}

std::shared_ptr<const AnyEvent> step_progress(RunShared& run, std::string_view label) {
  std::uint32_t current = run.completed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (current == 0) current = std::numeric_limits<std::uint32_t>::max();  // the counter wrapped
  // Made and dropped once per step execution (dropped when the stream's ring overwrites it, often on a worker):
  // its block recycles through the worker's cache.
  return std::allocate_shared<core::ProgressEvent>(rt::detail::BlockAllocator<core::ProgressEvent>(),
                                                   core::ProgressKind::Workflow, current, label, run.run_id);
}

void publish_step_progress(RunShared& run, std::string_view label) { run.publish(step_progress(run, label)); }

namespace {

// A handler that throws fails its step like one that returns an error; cancellation unwinds as usual.
Result<StepOutput> thrown_failure(const std::exception_ptr& e) {
  if (rt::is_cancellation(e)) std::rethrow_exception(e);
  std::string message = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    message = err.what();
  } catch (...) {
  }
  return std::unexpected(WorkflowError::Other{core::BoxedError(std::move(message))});
}

// The handler's outcome with a throw, also one from starting it, turned into the step's failure (for the
// time-out path, which needs one awaitable).
rt::awaitable<Result<StepOutput>> guarded_call(const StepRegistration& step, EventPtr event, Context context) {
  try {
    co_return co_await (*step.handler)(std::move(event), std::move(context));
  } catch (...) {
    co_return thrown_failure(std::current_exception());
  }
}

// `step` lives in the run's step map and `notices` in its route table (null when the run publishes nothing);
// `run` keeps both alive for as long as the execution exists.
rt::awaitable<void> execute_step(const StepRegistration& step, EventPtr event, Context context,
                                 std::shared_ptr<RunShared> run, log::Span span,
                                 const StepNotices* notices, std::uint64_t dispatch) {
  struct Ended {
    RunShared& run;
    ~Ended() { run.running_steps.fetch_sub(1, std::memory_order_relaxed); }
  } ended{*run};
  // The permit covers publishing and queueing the output as well as the handler.
  rt::Permit permit;
  if (step.semaphore) permit = co_await step.semaphore->acquire();
  if (notices != nullptr) run->publish(notices->started);
  // Completion notices are built only for a stream that someone reads: a run's stream has receivers only from
  // its start on, so one that has none now never will. Only those notices and the span report the run time.
  const bool reported = notices != nullptr && run->stream.has_receivers();
  const bool timed_run = reported || span;
  const rt::Instant started = timed_run ? rt::now() : rt::Instant{};

  Result<StepOutput> outcome = StepOutput::none();
  if (!step.timeout) {
    try {
      outcome = co_await (*step.handler)(std::move(event), std::move(context));
    } catch (...) {
      outcome = thrown_failure(std::current_exception());
    }
  } else {
    auto timed = co_await rt::timeout_at(rt::deadline_after(*step.timeout),
                                         guarded_call(step, std::move(event), std::move(context)));
    if (!timed) {
      (void)run->failures.send(WorkflowError::StepTimeout{step.name, whole_millis(*step.timeout)});
      co_return;
    }
    outcome = std::move(*timed);
  }

  const std::uint64_t ms = timed_run ? whole_millis(rt::now() - started) : 0;
  record_outcome(span, ms, outcome.has_value());
  if (outcome) {
    if (reported) {
      std::shared_ptr<const AnyEvent> done[] = {
          ms == 0 ? notices->completed_at_once
                  : lifecycle_notice("step_completed", step.name, std::nullopt, ms, std::nullopt),
          step_progress(*run, step.name)};
      run->publish_all(done);
    } else if (notices != nullptr) {
      run->completed.fetch_add(1, std::memory_order_relaxed);  // nobody to tell; later progress events count it
    }
    // The step ends right after this. When it is the run's only one, the loop, woken by its output,
    // goes on on this worker with everything still in its caches; otherwise another worker takes
    // the loop at once. On a lent thread (an event loop's, which runs the run's steps itself) the
    // loop goes on here in any case, unless it is about to save a checkpoint, which is no work for
    // that thread.
    std::optional<rt::RunWokenHere> here;
    if (rt::on_lent_thread() ? dispatch == 0
                             : run->running_steps.load(std::memory_order_relaxed) == 1)
      here.emplace();
    run->finish_step(dispatch, std::move(outcome->events), step.name);
  } else {
    const std::string message = outcome.error().message();
    if (notices != nullptr) publish_lifecycle_event(*run, "step_failed", step.name, std::nullopt, ms, message);
    log_event(log::Level::Error, "step failed", {{"step", step.name}, {"error", message}});
    (void)run->failures.send(
        WorkflowError::StepFailed{step.name, core::BoxedError(message, outcome.error().source())});
  }
}

}  // namespace

void dispatch_event_to_steps(const Route& route, EventPtr event, std::string_view type,
                             const Context& context, const std::shared_ptr<RunShared>& run,
                             StepTasks& tasks, std::uint64_t dispatch) {
  const std::vector<WorkflowStep>& steps = *route.steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The last execution takes the loop's own event; the others get copies.
    EventPtr own = i + 1 == steps.size() ? std::move(event) : event->clone_boxed();
    std::visit(
        [&](const auto& step) {
          using S = std::decay_t<decltype(step)>;
          // The outcome fields are declared empty here and recorded once the execution has an outcome.
          auto fields = [&] {
            std::vector<log::SpanField> f{{"step_name", step.name}, {"event_type", std::string(type)}};
            if constexpr (std::is_same_v<S, ParallelSubWorkflowsStep>) {
              f.push_back({"join_strategy", std::string(join_strategy_name(step.join_strategy))});
              f.push_back(log::SpanField::u64("branch_count", step.branches.size()));
            }
            f.push_back({"otel.status_code", std::nullopt});
            f.push_back({"duration_ms", std::nullopt});
            return f;
          };
          if constexpr (std::is_same_v<S, StepRegistration>) {
            log::Span span = engine_span(log::Level::Info, "workflow.step", fields);
            Context step_context = context;
            step_context.set_settings(core::SettingsScope::Step, {step.retry_config});
            const StepNotices* notices = route.notices.empty() ? nullptr : &route.notices[i];
            run->running_steps.fetch_add(1, std::memory_order_relaxed);
            // The step task starts with the run's usage account, so that usage the handler records
            // reaches the run. Its body is made by the worker that runs it, preferably this one
            // once the loop waits again; on a lent thread only when starting it is short.
            const bool here = step.hands_off || !rt::on_lent_thread();
            tasks.add(rt::current_runtime()
                          .spawn_lazy(
                              [&step, event = std::move(own), context = std::move(step_context),
                               run, span, notices, dispatch]() mutable {
                                return rt::in_span(
                                    span, execute_step(step, std::move(event), std::move(context),
                                                       std::move(run), span, notices, dispatch));
                              },
                              run->step_locals, here)
                          .abort_handle());
          } else if constexpr (std::is_same_v<S, SubWorkflowStep>) {
            log::Span span = engine_span(log::Level::Info, "workflow.subworkflow", fields);
            tasks.add(
                rt::spawn(rt::in_span(span, execute_subworkflow_step(step, std::move(own), type,
                                                                     context, run, span, dispatch)))
                    .abort_handle());
          } else {
            log::Span span = engine_span(log::Level::Info, "workflow.parallel_subworkflows", fields);
            tasks.add(rt::spawn(rt::in_span(span, execute_parallel_subworkflows_step(
                                                      step, std::move(own), type, context, run,
                                                      span, dispatch)))
                          .abort_handle());
          }
        },
        steps[i]);
  }
}

}  // namespace vornex::engine::detail
