// Workflow definition: the step kinds, the builder, the validated workflow and the start and resume of runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/session_ref.h"
#include "core/snapshot.h"
#include "core/string_map.h"
#include "core/retry_config.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace vornex::engine {

using core::AnyEvent;
using core::Context;
using core::EventPtr;
using core::RetryConfig;
using core::WorkflowError;
using Duration = rt::Duration;

template <typename T>
using Result = std::expected<T, WorkflowError>;

class Workflow;
class WorkflowHandler;

/// What a step body produced: one event, a list of events (routed in list order) or nothing.
struct StepOutput {
  enum class Kind : std::uint8_t { Single, Multiple, None };
  Kind kind = Kind::None;
  std::vector<EventPtr> events;

  static StepOutput none() { return {}; }
  static StepOutput single(EventPtr event);
  static StepOutput multiple(std::vector<EventPtr> events);
};

/// The body of a step: takes the triggering event and the step's context, returns a future of its output. It is
/// shared by every execution of the step and may be called concurrently; the future may be dropped unfinished.
using StepHandlerFn = std::function<rt::awaitable<Result<StepOutput>>(EventPtr, Context)>;

/// A regular step. Copies share the handler, the concurrency limiter and the retry configuration.
struct StepRegistration {
  std::string name;
  std::vector<std::string_view> accepts;  // interned event type names
  std::vector<std::string_view> emits;    // declared only; the engine does not check outputs against it
  std::optional<Duration> timeout;
  std::shared_ptr<const StepHandlerFn> handler;
  std::size_t max_concurrency = 0;  // 0: unlimited
  std::shared_ptr<rt::Semaphore> semaphore;  // present exactly when max_concurrency > 0
  std::shared_ptr<const RetryConfig> retry_config;
  /// The handler only hands its work to another thread (an event loop's, the blocking pool) before
  /// it first waits, so starting it is short anywhere: it may start on a thread lent to the runtime
  /// (rt::LendThread).
  bool hands_off = false;

  /// A registration with interned type names and, for a limit above 0, a limiter of that many permits.
  /// Fails with `ValidationFailed` for a limit above what the runtime's semaphore can hold.
  static Result<StepRegistration> create(std::string name, std::span<const std::string_view> accepts,
                                         std::span<const std::string_view> emits, StepHandlerFn handler,
                                         std::size_t max_concurrency = 0,
                                         std::optional<Duration> timeout = std::nullopt);
};

/// Makes a child run's input from the event a sub-workflow step received.
using InputMapper = std::function<json::Value(const AnyEvent&)>;
/// Makes a sub-workflow step's output event from the child run's result.
using OutputMapper = std::function<EventPtr(json::Value)>;

/// A step that runs a child workflow per event, with a time-out per attempt and retries.
struct SubWorkflowStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;
  std::optional<Duration> timeout;  // per attempt
  std::shared_ptr<const Workflow> workflow;
  std::shared_ptr<const InputMapper> input_mapper;
  std::shared_ptr<const OutputMapper> output_mapper;
  std::shared_ptr<const RetryConfig> retry_config;
};

enum class JoinStrategy : std::uint8_t { WaitAll = 0, FirstCompletes = 1 };

/// "WaitAll" or "FirstCompletes".
std::string_view join_strategy_name(JoinStrategy strategy);

/// A step that runs several sub-workflow branches on one event at once and joins them.
struct ParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;
  std::vector<SubWorkflowStep> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

/// A registered step of any kind, in the order Regular, SubWorkflow, ParallelSubWorkflows.
using WorkflowStep = std::variant<StepRegistration, SubWorkflowStep, ParallelSubWorkflowsStep>;

/// The name of a step of any kind.
const std::string& step_name(const WorkflowStep& step);

/// Answers input requests inside the engine; with none, requests wait for the workflow handler.
using InputHandler = std::function<rt::awaitable<Result<core::InputResponseEvent>>(core::InputRequestEvent)>;

/// Rebuilds a live value of one type tag from the bytes a snapshot recorded.
using SessionRefDeserializer = std::function<std::expected<std::shared_ptr<core::SessionRefSerializable>,
                                                           core::SessionRefError>(std::span<const std::uint8_t>)>;
using SessionRefDeserializers = std::unordered_map<std::string, SessionRefDeserializer>;

/// Saves a run's checkpoint after a completed step: the run's state and metadata, and the events
/// not yet handled (those whose steps still run, then the queued ones), as a snapshot without
/// collected events. The run waits for it and ends with its error.
using StepCheckpointer = std::function<rt::awaitable<Result<void>>(core::WorkflowSnapshot)>;

/// The steps that accept each event type.
using StepMap = core::StringMap<std::vector<WorkflowStep>>;

/// The mutable description of a workflow before validation.
class WorkflowBuilder {
 public:
  /// A builder with no steps, a run time-out of 300 seconds, lifecycle publishing on and the policy
  /// `PickleOrError`.
  explicit WorkflowBuilder(std::string name);

  WorkflowBuilder& step(StepRegistration step);
  WorkflowBuilder& add_subworkflow_step(SubWorkflowStep step);
  WorkflowBuilder& add_parallel_subworkflows(ParallelSubWorkflowsStep step);
  /// The run time-out; none means the run never times out.
  WorkflowBuilder& timeout(std::optional<Duration> timeout);
  WorkflowBuilder& retry_config(std::shared_ptr<const RetryConfig> config);
  WorkflowBuilder& input_handler(std::shared_ptr<const InputHandler> handler);
  WorkflowBuilder& auto_publish_events(bool on);
  WorkflowBuilder& session_pause_policy(core::SessionPausePolicy policy);
  /// Saves a checkpoint through `checkpointer` after every completed step; none turns it off.
  WorkflowBuilder& checkpoint_after_step(std::shared_ptr<const StepCheckpointer> checkpointer);

  /// The validated workflow; `ValidationFailed` when there is no step.
  Result<Workflow> build() &&;
  /// The workflow for resuming a snapshot, where no step is needed: a run resumed without steps
  /// ends with `NoHandler` at its first routed event.
  Workflow build_for_resume() &&;

 private:
  std::string name_;
  std::vector<WorkflowStep> steps_;
  std::optional<Duration> timeout_ = std::chrono::seconds(300);
  std::shared_ptr<const RetryConfig> retry_config_;
  std::shared_ptr<const InputHandler> input_handler_;
  bool auto_publish_events_ = true;
  core::SessionPausePolicy session_pause_policy_ = core::SessionPausePolicy::PickleOrError;
  std::shared_ptr<const StepCheckpointer> checkpointer_;
};

/// A validated, immutable workflow. Cheap to copy; any number of runs may use it at once.
class Workflow {
 public:
  const std::string& name() const { return name_; }
  const StepMap& steps_by_event_type() const { return *steps_; }
  const std::shared_ptr<const StepMap>& step_map() const { return steps_; }
  std::optional<Duration> timeout() const { return timeout_; }
  const std::shared_ptr<const RetryConfig>& retry_config() const { return retry_config_; }
  const std::shared_ptr<const InputHandler>& input_handler() const { return input_handler_; }
  bool auto_publish_events() const { return auto_publish_events_; }
  core::SessionPausePolicy session_pause_policy() const { return session_pause_policy_; }
  const std::shared_ptr<const StepCheckpointer>& checkpointer() const { return checkpointer_; }

  /// Starts a run with a new session-reference registry; `input` becomes the start event's data. Must run on
  /// the runtime.
  rt::awaitable<Result<WorkflowHandler>> run(json::Value input) const;
  /// Starts a run whose context uses `registry`, so its session references live where the caller holds them.
  rt::awaitable<Result<WorkflowHandler>> run_with_registry(json::Value input,
                                                           std::shared_ptr<core::SessionRefRegistry> registry) const;

  /// Starts a new run from `snapshot` under its run id and name, with this workflow's steps and
  /// settings (time-out, retry configuration, input handler, publishing, pause policy,
  /// checkpointer). Serialised session references are not rebuilt.
  rt::awaitable<Result<WorkflowHandler>> resume(core::WorkflowSnapshot snapshot) const;
  /// Like `resume`, rebuilding the snapshot's serialised session references with `deserializers`
  /// (by type tag) under their recorded keys; any failure fails the resume with
  /// `SessionRefsNotSerializable`. Every record is checked, also with no deserialiser: one that
  /// does not read (or names no registered tag) fails the resume.
  rt::awaitable<Result<WorkflowHandler>> resume_with_session_refs(core::WorkflowSnapshot snapshot,
                                                                  const SessionRefDeserializers& deserializers) const;

 private:
  friend class WorkflowBuilder;
  Workflow() = default;

  std::string name_;
  std::shared_ptr<const StepMap> steps_;
  std::optional<Duration> timeout_;
  std::shared_ptr<const RetryConfig> retry_config_;
  std::shared_ptr<const InputHandler> input_handler_;
  bool auto_publish_events_ = true;
  core::SessionPausePolicy session_pause_policy_ = core::SessionPausePolicy::PickleOrError;
  std::shared_ptr<const StepCheckpointer> checkpointer_;
};

/// Spawns `body` as a task on the current runtime; every event loop starts through it.
template <typename T>
rt::Task<T> spawn_on_runtime(rt::awaitable<T> body);

}  // namespace vornex::engine

#include "runtime/runtime.h"

template <typename T>
vornex::rt::Task<T> vornex::engine::spawn_on_runtime(rt::awaitable<T> body) {
  return rt::spawn(std::move(body));
}
