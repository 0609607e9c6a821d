// What one run's event loop and its step executions share, and the loop's entry points.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "engine/handler.h"
#include "engine/workflow.h"
#include "runtime/channel.h"
#include "runtime/in_span.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task_local.h"

namespace vornex::engine::detail {

inline constexpr std::string_view kLogTarget = "vornex_core::event_loop";
inline constexpr std::size_t kStreamCapacity = 256;

/// Emits one structured log event under the engine's target when that level is enabled.
void log_event(log::Level level, std::string_view message,
               const std::vector<log::Field>& fields = {});

/// Opens one of the engine's spans when `level` is enabled for its target; `fields` runs only then.
template <typename MakeFields>
log::Span engine_span(log::Level level, std::string_view name, MakeFields&& fields) {
  return log::open_span(level, kLogTarget, name, std::forward<MakeFields>(fields));
}

/// Records a step execution's outcome on its span: run time and "OK" or "ERROR".
void record_outcome(const log::Span& span, std::uint64_t duration_ms, bool ok);

/// The notices of one step for one event type that come out the same on every execution.
struct StepNotices {
  std::shared_ptr<const AnyEvent> started;
  std::shared_ptr<const AnyEvent> completed_at_once;  // "step_completed" after 0 ms
};

/// How the loop routes events of one type: the steps that accept them and, in a run that publishes,
/// the lifecycle notices that come out the same every time. The stream hands out immutable events,
/// so one notice can be published any number of times.
struct Route {
  enum class Kind : std::uint8_t { Steps, Stop, InputRequest };
  Kind kind = Kind::Steps;  // the loop ends the run or serves the request itself
  const std::vector<WorkflowStep>* steps = nullptr;  // null: no step accepts the type
  std::shared_ptr<const AnyEvent> routed;            // "event_routed"
  std::vector<StepNotices> notices;  // one per step, in order; empty for sub-workflow steps
};

/// The routes of one run, each worked out on the first event of its type. Event type names live as
/// long as the process, so routes are found by where the name is stored rather than by hashing its
/// text; a name can have a few entries (its interned copy, a built-in type's constant), each a
/// complete route. Only the loop task uses the table; step executions keep pointers to their
/// notices, which stay valid as routes are added.
class RouteTable {
 public:
  /// Routes over `steps`, which must outlive the table.
  RouteTable(const StepMap& steps, bool publish) : steps_(steps), publish_(publish) {}
  const Route& find(std::string_view type);

 private:
  struct Key {
    const char* data;
    std::size_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<const void*>()(k.data) ^ k.size;
    }
  };
  Route make(std::string_view type) const;

  const StepMap& steps_;
  bool publish_;
  std::unordered_map<Key, Route, KeyHash> routes_;
};

/// A step of a checkpointing run that succeeded: its dispatch and its output.
struct StepDone {
  std::uint64_t dispatch = 0;
  std::vector<core::EventEnvelope> outputs;
};

/// The state of one run that every step execution needs, shared through one handle so that starting
/// an execution costs one reference count, not a copy of each sender.
struct RunShared {
  RunShared(std::shared_ptr<const StepMap> step_map, bool publish)
      : steps(std::move(step_map)), auto_publish(publish), routes(*steps, publish) {}

  core::EventSender events;
  rt::Sender<WorkflowError> failures;  // the loop's step-result channel
  rt::Sender<StepDone> steps_done;     // only in a run that checkpoints: each step that succeeded
  core::StreamSender stream;
  std::shared_ptr<UsageRecorder> usage;
  std::shared_ptr<const StepMap> steps;  // keeps the registrations that executions refer to alive
  core::Uuid run_id;
  bool auto_publish = false;
  RouteTable routes;  // executions point to their notices in it, so it lives as long as they do
  rt::detail::LocalsPtr step_locals;  // what every step task starts with: the run's usage account
  // The counters change with every step: each has a cache line of its own, away from the fields
  // above that every execution reads.
  alignas(64) std::atomic<std::uint32_t> completed{0};  // numbers the progress events
  // Regular step executions started and not yet ended (one cancelled before it began stays counted:
  // by then the run is over).
  alignas(64) std::atomic<std::size_t> running_steps{0};

  /// Queues `event` as emitted by `source_step`; a closed queue drops it.
  void emit(EventPtr event, std::string_view source_step) const;
  /// Publishes `event` on the run's stream; without subscribers it is dropped.
  void publish(const std::shared_ptr<const AnyEvent>& event) const { (void)stream.send(event); }
  /// Queues a succeeded step's output. In a run that checkpoints (`dispatch` not 0) the output goes
  /// to the loop with the news that the step of dispatch `dispatch` succeeded, so that the next
  /// checkpoint holds it.
  void finish_step(std::uint64_t dispatch, std::vector<EventPtr> events,
                   std::string_view source_step) const;
  /// Publishes `events` in order.
  void publish_all(std::span<std::shared_ptr<const AnyEvent>> events) const {
    (void)stream.send_all(events);
  }
};

/// The step tasks of one run: destroying the group cancels every task still running. Only the loop
/// task uses it. Finished tasks are dropped whenever the list has doubled since the last sweep, so
/// a long run keeps at most about twice its running tasks, and starting a step costs no lock and no
/// hook.
class StepTasks {
 public:
  StepTasks() = default;
  ~StepTasks();
  StepTasks(const StepTasks&) = delete;
  StepTasks& operator=(const StepTasks&) = delete;

  /// Adds a started step task.
  void add(rt::AbortHandle task);

 private:
  std::vector<rt::AbortHandle> tasks_;
  std::size_t sweep_at_ = 64;
};

/// A "vornex::lifecycle" notice with the keys that are given.
std::shared_ptr<const AnyEvent> lifecycle_notice(std::string_view kind,
                                                 std::optional<std::string_view> step_name,
                                                 std::optional<std::string_view> event_type,
                                                 std::optional<std::uint64_t> duration_ms,
                                                 std::optional<std::string_view> error);

/// Publishes a "vornex::lifecycle" notice with the keys that are given.
void publish_lifecycle_event(const RunShared& run, std::string_view kind,
                             std::optional<std::string_view> step_name,
                             std::optional<std::string_view> event_type,
                             std::optional<std::uint64_t> duration_ms,
                             std::optional<std::string_view> error);

/// Advances the run's completed-step counter and makes the `Workflow` progress event labelled
/// `label`.
std::shared_ptr<const AnyEvent> step_progress(RunShared& run, std::string_view label);

/// Advances the run's completed-step counter and publishes a `Workflow` progress event labelled
/// `label`.
void publish_step_progress(RunShared& run, std::string_view label);

/// Whole milliseconds of `d`, saturating.
std::uint64_t whole_millis(Duration d);

/// Starts one execution per step of `route`, each on its own copy of `event` (whose type is
/// `type`), as tasks of `tasks`. `dispatch` numbers the dispatch for a checkpointing loop (0 in a
/// run that does not checkpoint).
void dispatch_event_to_steps(const Route& route, EventPtr event, std::string_view type,
                             const Context& context, const std::shared_ptr<RunShared>& run,
                             StepTasks& tasks, std::uint64_t dispatch);

/// The body of a sub-workflow step's execution; `span` is its "workflow.subworkflow" span (maybe
/// empty).
rt::awaitable<void> execute_subworkflow_step(SubWorkflowStep step, EventPtr event,
                                             std::string_view event_type, Context context,
                                             std::shared_ptr<RunShared> run, log::Span span,
                                             std::uint64_t dispatch);
/// The body of a parallel sub-workflow step's execution; `span` is its
/// "workflow.parallel_subworkflows" span.
rt::awaitable<void> execute_parallel_subworkflows_step(ParallelSubWorkflowsStep step,
                                                       EventPtr event, std::string_view event_type,
                                                       Context context,
                                                       std::shared_ptr<RunShared> run,
                                                       log::Span span, std::uint64_t dispatch);

/// Everything the event loop task owns.
struct LoopInputs {
  std::string workflow_name;
  core::Uuid run_id;
  std::optional<Duration> timeout;
  rt::Receiver<core::EventEnvelope> events_rx;
  core::EventSender events_tx;
  core::StreamSender stream_tx;
  std::shared_ptr<UsageRecorder> usage;
  std::shared_ptr<const StepMap> steps;
  Context context;
  rt::Receiver<ControlMessage> control_rx;
  rt::OneshotSender<RunOutcome> result_tx;
  std::shared_ptr<const InputHandler> input_handler;
  bool auto_publish = false;
  std::shared_ptr<const StepCheckpointer> checkpointer;  // none: the run saves no checkpoints
  log::Span span;  // "workflow.run", opened where the run starts so that it nests under the
                   // starter's span
};

/// Runs the loop to the run's end, then writes the stream's end marker.
rt::awaitable<void> event_loop_task(LoopInputs inputs);

/// The run's channels, made before anything can be published so that the handler's stream misses
/// nothing.
struct RunChannels {
  std::pair<core::EventSender, rt::Receiver<core::EventEnvelope>> events =
      rt::channel<core::EventEnvelope>();
  core::StreamSender stream = rt::broadcast<std::shared_ptr<const AnyEvent>>(kStreamCapacity);
  EventStream initial_stream = stream.subscribe();
  std::pair<rt::OneshotSender<RunOutcome>, rt::OneshotReceiver<RunOutcome>> result =
      rt::oneshot<RunOutcome>();
  // The loop waits on its event queue alone while it runs: a control message rings that queue's
  // doorbell.
  std::pair<rt::Sender<ControlMessage>, rt::Receiver<ControlMessage>> control =
      rt::channel<ControlMessage>(events.second.doorbell());
};

/// Spawns the loop of a run whose context is ready and builds its handler.
WorkflowHandler launch_run(const Workflow& workflow, RunChannels channels, Context context,
                           std::string name, core::Uuid run_id,
                           std::shared_ptr<core::SessionRefRegistry> registry);

}  // namespace vornex::engine::detail
