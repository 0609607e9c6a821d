// Building workflows and starting runs: fresh from an input, or resumed from a snapshot.
#include "engine/workflow.h"

#include <fmt/format.h>

#include "core/event_types.h"
#include "engine/handler.h"
#include "engine/internal/run.h"

namespace vornex::engine {

// Builds workflows from registered steps and starts their runs. The builder gathers steps and
// settings, then turns them into a map from event type to the steps accepting it, which copies of
// the Workflow share. A fresh run queues a StartEvent, while a resumed run restores the snapshot's
// state and queues its pending events again. Both apply the workflow's settings first and end in
// launch_run, which divides the channel ends between the event loop and the returned handler.
StepOutput StepOutput::single(EventPtr event) {
  StepOutput out;
  out.kind = Kind::Single;
  out.events.push_back(std::move(event));
  return out;
}

// The kind stays Multiple whatever the list's size, including empty or a single event.
StepOutput StepOutput::multiple(std::vector<EventPtr> events) {
  StepOutput out;
  out.kind = Kind::Multiple;
  out.events = std::move(events);
  return out;
}

namespace {
// Stores the views that core::intern_event_type_name returns rather than the caller's. Order and
// duplicates are preserved, and a duplicate in accepts matters when the step map is built.
std::vector<std::string_view> interned(std::span<const std::string_view> names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (auto n : names) out.push_back(core::intern_event_type_name(n));
  return out;
}
}  // namespace

Result<StepRegistration> StepRegistration::create(std::string name, std::span<const std::string_view> accepts,
                                                  std::span<const std::string_view> emits, StepHandlerFn handler,
                                                  std::size_t max_concurrency, std::optional<Duration> timeout) {
  // Checked before the semaphore is made, so a count above max_permits never reaches its
  // constructor. It also comes before name is moved from, because the message still needs it.
  if (max_concurrency > rt::Semaphore::max_permits)
    return std::unexpected(WorkflowError::ValidationFailed{
        fmt::format("max_concurrency {} of step '{}' is above the largest supported limit {}", max_concurrency,
                    name, rt::Semaphore::max_permits)});
  StepRegistration r;
  r.name = std::move(name);
  r.accepts = interned(accepts);
  r.emits = interned(emits);
  r.timeout = timeout;
  // Held through a shared pointer because the registration is copied for each event type it
  // accepts; the copies all use one handler object.
  r.handler = std::make_shared<const StepHandlerFn>(std::move(handler));
  r.max_concurrency = max_concurrency;
  // Zero means no semaphore and so no limit from here. Otherwise copies of the registration share
  // the one semaphore: a step with limit 2 that accepts two event types has 2 permits in total,
  // not 2 per type.
  if (max_concurrency > 0) r.semaphore = std::make_shared<rt::Semaphore>(max_concurrency);
  return r;
}

std::string_view join_strategy_name(JoinStrategy strategy) {
  return strategy == JoinStrategy::WaitAll ? "WaitAll" : "FirstCompletes";
}

const std::string& step_name(const WorkflowStep& step) {
  // The explicit return type matters: a deduced one would copy the string and leave the function
  // returning a reference to a temporary. The result is valid only as long as the step itself.
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, step);
}

// ---------------------------------------------------------------------------------------------------------------
// Builder

WorkflowBuilder::WorkflowBuilder(std::string name) : name_(std::move(name)) {}

// Steps keep the order in which they are added, across all three kinds, and that order carries
// over into each event type's list in the step map.
WorkflowBuilder& WorkflowBuilder::step(StepRegistration step) {
  steps_.emplace_back(std::move(step));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::add_subworkflow_step(SubWorkflowStep step) {
  steps_.emplace_back(std::move(step));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::add_parallel_subworkflows(ParallelSubWorkflowsStep step) {
  steps_.emplace_back(std::move(step));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::timeout(std::optional<Duration> timeout) {
  timeout_ = timeout;
  return *this;
}
WorkflowBuilder& WorkflowBuilder::retry_config(std::shared_ptr<const RetryConfig> config) {
  retry_config_ = std::move(config);
  return *this;
}
WorkflowBuilder& WorkflowBuilder::input_handler(std::shared_ptr<const InputHandler> handler) {
  input_handler_ = std::move(handler);
  return *this;
}
WorkflowBuilder& WorkflowBuilder::auto_publish_events(bool on) {
  auto_publish_events_ = on;
  return *this;
}
WorkflowBuilder& WorkflowBuilder::session_pause_policy(core::SessionPausePolicy policy) {
  session_pause_policy_ = policy;
  return *this;
}

WorkflowBuilder& WorkflowBuilder::checkpoint_after_step(
    std::shared_ptr<const StepCheckpointer> checkpointer) {
  checkpointer_ = std::move(checkpointer);
  return *this;
}

// Consumes the builder, since its members are moved into the workflow. The empty check exists only
// here; build_for_resume accepts a builder without steps and yields an empty map.
Result<Workflow> WorkflowBuilder::build() && {
  if (steps_.empty())
    return std::unexpected(WorkflowError::ValidationFailed{"workflow must have at least one step"});
  return std::move(*this).build_for_resume();
}

Workflow WorkflowBuilder::build_for_resume() && {
  // Keyed by event type, with a copy of the step under every type it accepts. A step accepting A
  // and B appears in both lists, so finding the steps for an event takes one lookup.
  auto map = std::make_shared<StepMap>();
  for (const auto& step : steps_) {
    const auto& accepts = std::visit([](const auto& s) -> const std::vector<std::string_view>& { return s.accepts; },
                                     step);
    // A type listed twice is stored twice, so the step runs twice per event of it.
    for (auto type : accepts) (*map)[std::string(type)].push_back(step);
  }
  Workflow wf;
  wf.name_ = std::move(name_);
  // From here the map is shared between copies of the workflow and the runs started from them.
  wf.steps_ = std::move(map);
  wf.timeout_ = timeout_;
  wf.retry_config_ = std::move(retry_config_);
  wf.input_handler_ = std::move(input_handler_);
  wf.auto_publish_events_ = auto_publish_events_;
  wf.session_pause_policy_ = session_pause_policy_;
  wf.checkpointer_ = std::move(checkpointer_);
  return wf;
}

// ---------------------------------------------------------------------------------------------------------------
// Run start

namespace {

// Applies the workflow's own settings to a new run's context. Resume does the same, so a resumed run keeps
// the pause policy and retry configuration its workflow was built with.
rt::awaitable<void> apply_settings(const Workflow& wf, Context& context) {
  // retry_for reads this scope after the step's own configuration and before the pipeline and
  // provider scopes. A null retry_config makes it move on to those.
  context.set_settings(core::SettingsScope::Workflow, {wf.retry_config()});
  co_await context.set_session_pause_policy(wf.session_pause_policy());
}

// Coroutines below take the workflow by value: it is a few shared handles, and the caller's object may be gone
// before the returned operation is first awaited.
rt::awaitable<Result<WorkflowHandler>> start(Workflow wf, json::Value input,
                                             std::shared_ptr<core::SessionRefRegistry> registry) {
  detail::RunChannels ch;
  // A supplied registry is shared with the caller, which is how a child run uses its parent's
  // references. A null one leaves Context::create to set up the context without it.
  Context context = registry ? Context::from_parts(ch.events.first, ch.stream, std::move(registry))
                             : Context::create(ch.events.first, ch.stream);
  co_await apply_settings(wf, context);
  // Read back from the context rather than from the parameter, which has been moved from or was
  // null.
  auto refs = co_await context.session_refs();
  const core::Uuid run_id = core::Uuid::random();
  co_await context.set_metadata("run_id", run_id.to_string());
  co_await context.set_metadata("workflow_name", wf.name());
  // Queued before the loop is launched, so the input is already waiting when the loop first reads.
  // The start event has no source step.
  core::EventEnvelope start{std::make_unique<core::StartEvent>(std::move(input)), std::nullopt, core::Uuid::random(),
                            core::Timestamp::now()};
  if (!ch.events.first.send(std::move(start))) co_return std::unexpected(WorkflowError::ChannelClosed{});
  co_return detail::launch_run(wf, std::move(ch), std::move(context), wf.name(), run_id, std::move(refs));
}

// Rebuilds the serialised references recorded in a snapshot's metadata under their recorded keys; returns one
// message per failed member, in member order.
rt::awaitable<std::vector<std::string>> rebuild_session_refs(const json::Value& records,
                                                             const SessionRefDeserializers& deserializers,
                                                             core::SessionRefRegistry& registry) {
  // Failures are collected instead of stopping at the first, so one resume attempt reports every
  // bad record. Records that do read are still inserted along the way.
  std::vector<std::string> failures;
  // Without an object there are no named records to walk, so this single message is the whole
  // result.
  if (!records.is_object()) {
    failures.emplace_back("__vornex_serialized_session_refs metadata is not a JSON object");
    co_return failures;
  }
  for (const auto& [name, record] : records.items()) {
    auto parsed = core::serialized_session_ref_from_json(name, record);
    if (!parsed) {
      failures.push_back(std::move(parsed.error()));
      continue;
    }
    const auto& [key, type_tag, bytes] = *parsed;
    // The record's type_tag, not its key, selects the deserializer, so one deserializer can serve
    // many references.
    auto found = deserializers.find(type_tag);
    if (found == deserializers.end()) {
      failures.push_back(fmt::format("no registered deserializer for type_tag '{}' (key {})", type_tag, name));
      continue;
    }
    auto value = found->second(bytes);
    if (!value) {
      failures.push_back(fmt::format("deserializer for type_tag '{}' failed on key {}: {}", type_tag, name,
                                     value.error().message()));
      continue;
    }
    if (auto r = co_await registry.insert_serializable_with_key(key, std::move(*value)); !r)
      failures.push_back(fmt::format("registry insert failed for {}: {}", name, r.error().message()));
  }
  co_return failures;
}

// `deserializers` absent: a plain resume, which rebuilds no reference. Present, even empty: every
// recorded reference is checked, so records that do not read fail the resume whatever the map
// holds.
rt::awaitable<Result<WorkflowHandler>> resume_run(
    Workflow wf, core::WorkflowSnapshot snapshot,
    std::optional<SessionRefDeserializers> deserializers) {
  detail::RunChannels ch;
  Context context = Context::create(ch.events.first, ch.stream);
  // Settings come from the workflow passed in, while state, collected events and metadata below
  // come from the snapshot.
  co_await apply_settings(wf, context);
  co_await context.restore_state(std::move(snapshot.context_state));
  co_await context.restore_collected_events(std::move(snapshot.collected_events));
  // Must precede the reference rebuild, which reads its records out of the restored metadata.
  // Unlike a fresh start, run_id and workflow_name are not written here, so those entries are
  // whatever the snapshot carried.
  co_await context.restore_metadata(std::move(snapshot.metadata));
  auto refs = co_await context.session_refs();
  if (deserializers) {
    const auto metadata = co_await context.metadata_snapshot();
    auto it = metadata.find(std::string(core::kSerializedSessionRefsKey));
    // A snapshot without the key recorded no references, which is not an error even when
    // deserializers were given.
    if (it != metadata.end()) {
      // Done before any pending event is queued and before the loop starts, so a failed rebuild
      // ends the resume without running a step.
      auto failures = co_await rebuild_session_refs(it->second, *deserializers, *refs);
      if (!failures.empty())
        co_return std::unexpected(WorkflowError::SessionRefsNotRestored{std::move(failures)});
    }
  }
  // Requeued in snapshot order. Each event gets a new envelope id and timestamp but keeps its
  // source step.
  for (auto& pending : snapshot.pending_events) {
    EventPtr event = core::try_deserialize(pending.event_type, pending.data);
    // An event type that cannot be rebuilt is carried on as a DynamicEvent with its recorded name
    // and data. The data is moved only in this fallback, because try_deserialize needs it intact
    // first.
    if (!event) event = std::make_unique<core::DynamicEvent>(pending.event_type, std::move(pending.data));
    core::EventEnvelope envelope{std::move(event), std::move(pending.source_step), core::Uuid::random(),
                                 core::Timestamp::now()};
    if (!ch.events.first.send(std::move(envelope))) co_return std::unexpected(WorkflowError::ChannelClosed{});
  }
  // The name and run id come from the snapshot, so the resumed run keeps its identity even if this
  // workflow has a different name. Steps, timeout and input handler come from the workflow.
  co_return detail::launch_run(wf, std::move(ch), std::move(context), std::move(snapshot.workflow_name),
                               snapshot.run_id, std::move(refs));
}

}  // namespace

rt::awaitable<Result<WorkflowHandler>> Workflow::run(json::Value input) const {
  return start(*this, std::move(input), nullptr);
}

rt::awaitable<Result<WorkflowHandler>> Workflow::run_with_registry(
    json::Value input, std::shared_ptr<core::SessionRefRegistry> registry) const {
  // A null registry here behaves exactly like run.
  return start(*this, std::move(input), std::move(registry));
}

rt::awaitable<Result<WorkflowHandler>> Workflow::resume(core::WorkflowSnapshot snapshot) const {
  return resume_run(*this, std::move(snapshot), std::nullopt);
}

rt::awaitable<Result<WorkflowHandler>> Workflow::resume_with_session_refs(
    core::WorkflowSnapshot snapshot, const SessionRefDeserializers& deserializers) const {
  // The map is copied into the coroutine's by-value parameter, so the caller's map need not
  // outlive this call.
  return resume_run(*this, std::move(snapshot), deserializers);
}

namespace detail {

// Expects the first events to be queued and the context to be fully prepared. It takes the
// registry separately because the context moves into the loop, while the handler needs its own
// share.
WorkflowHandler launch_run(const Workflow& wf, RunChannels ch, Context context, std::string name, core::Uuid run_id,
                           std::shared_ptr<core::SessionRefRegistry> registry) {
  // Shared by the recorder given to the loop and by the handler, so both refer to the same
  // account.
  auto account = std::make_shared<UsageAccount>();
  // Built before the loop inputs because its fields read name, which is moved into them next.
  log::Span span = engine_span(log::Level::Info, "workflow.run", [&] {
    return std::vector<log::SpanField>{{"workflow_name", name}, {"run_id", run_id.to_string()}};
  });
  // Members are initialised in the order written. The stream is copied here, for the loop and for
  // the usage recorder, because the handler takes the original afterwards.
  LoopInputs in{
      .workflow_name = std::move(name),
      .run_id = run_id,
      .timeout = wf.timeout(),
      .events_rx = std::move(ch.events.second),
      .events_tx = std::move(ch.events.first),
      .stream_tx = ch.stream,
      .usage = std::make_shared<UsageRecorder>(account, ch.stream, run_id.to_string()),
      .steps = wf.step_map(),
      .context = std::move(context),
      .control_rx = std::move(ch.control.second),
      .result_tx = std::move(ch.result.first),
      .input_handler = wf.input_handler(),
      .auto_publish = wf.auto_publish_events(),
      .checkpointer = wf.checkpointer(),
      .span = std::move(span),
  };
  // Started from a thread lent to the runtime (an event loop's that runs the run's steps), the loop
  // routes the start event there too; elsewhere it is a task like any.
  rt::Task<void> loop =
      rt::on_lent_thread()
          ? rt::current_runtime().spawn_lazy(
                [in = std::move(in)]() mutable { return event_loop_task(std::move(in)); }, nullptr,
                true)
          : spawn_on_runtime(event_loop_task(std::move(in)));
  // The handler gets the opposite ends of the result and control channels from those the loop
  // holds, along with the loop's task. This must come last, as it moves out what remains of the
  // channels.
  return WorkflowHandler(std::move(ch.result.second), std::move(ch.stream),
                         std::move(ch.initial_stream), std::move(ch.control.first), std::move(loop),
                         std::move(registry), std::move(account), run_id);
}

}  // namespace detail
}  // namespace vornex::engine
