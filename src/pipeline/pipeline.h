// Pipelines: named lists of stages, each running one workflow or several side by side, with the run
// task that drives them and the handler that steers a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/events.h"
#include "core/retry_config.h"
#include "core/session_ref.h"
#include "engine/workflow.h"
#include "pipeline/error.h"
#include "pipeline/records.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/time.h"

namespace vornex::pipeline {

using Duration = rt::Duration;
using StatePtr = std::shared_ptr<const PipelineState>;

/// Whether a stage runs. Called with the run's state, which stays unchanged until the returned
/// operation ends; a failure (the text of what went wrong) fails the stage.
using StageCondition = std::function<rt::awaitable<std::expected<bool, std::string>>(StatePtr)>;
/// The input of a stage's workflow, from the run's state; a failure fails the stage.
using InputMapper = std::function<rt::awaitable<std::expected<json::Value, std::string>>(StatePtr)>;
/// Receives a snapshot after each recorded stage.
using PersistFn =
    std::function<rt::awaitable<std::expected<void, PipelineError>>(PipelineSnapshot)>;
/// Receives the snapshot's compact JSON text after each recorded stage.
using PersistJsonFn = std::function<rt::awaitable<std::expected<void, PipelineError>>(std::string)>;

/// One workflow run as a stage.
struct Stage {
  std::string name;
  std::shared_ptr<const engine::Workflow> workflow;
  std::shared_ptr<const InputMapper>
      input_mapper;  // none: the last recorded output, or the pipeline input
  std::shared_ptr<const StageCondition> condition;  // none: the stage always runs
};

using engine::JoinStrategy;

/// Branches that run side by side, joined by the strategy.
struct ParallelStage {
  std::string name;
  std::vector<Stage> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

/// An entry of a pipeline's stage list, `Sequential` (0) or `Parallel` (1).
using StageKind = std::variant<Stage, ParallelStage>;

/// The name of a stage entry of either kind.
const std::string& stage_name(const StageKind& stage);

/// A pipeline definition: validated by `validate`, then owned by the run that starts from it.
struct Pipeline {
  std::string name;
  std::vector<StageKind> stages;
  std::optional<Duration> timeout_per_stage;
  std::optional<Duration> total_timeout;
  std::shared_ptr<const core::RetryConfig>
      retry_config;  // reported at the run's start, applied to nothing
  std::shared_ptr<const PersistFn> on_persist;
  std::shared_ptr<const PersistJsonFn> on_persist_json;
};

/// The definition unchanged, or `ValidationFailed`: no stage, or two top-level stages of one name.
std::expected<Pipeline, PipelineError> validate(Pipeline pipeline);

/// The resume checks of a snapshot against a pipeline: index within the stage count, the same name,
/// and each completed entry named as the stage at its position.
std::expected<void, PipelineError> check_resume(const Pipeline& pipeline,
                                                const PipelineSnapshot& snapshot);

/// Messages from the handler to the run task.
enum class PipelineControl : std::uint8_t { Pause = 0, Resume = 1, Abort = 2 };

/// One published event: the workflow event, the stage (and branch) it came from and the workflow
/// run that produced it (nil for the pipeline's own progress events).
struct PipelineEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;
  Uuid workflow_run_id;
  std::shared_ptr<const core::AnyEvent> event;
};

using PipelineEventStream = rt::BroadcastReceiver<PipelineEvent>;

/// How far a run has come.
struct ProgressSnapshot {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  float percent = 0.0f;
  std::optional<std::string> current_stage_name;
};

/// `current` of `total` in percent, at most 100.0; 0.0 for no stages.
float progress_percent(std::uint32_t current, std::uint32_t total);

using RunOutcome = std::expected<PipelineResult, PipelineError>;

/// What a pause gives back: the snapshot, or, when the run ended first, the run's own result.
using PauseOutcome = std::variant<PipelineSnapshot, PipelineResult>;

/// The caller's grip on one run. Move-only; dropping it aborts the run.
class PipelineHandler {
 public:
  PipelineHandler(rt::OneshotReceiver<RunOutcome> result_rx,
                  rt::OneshotReceiver<PipelineSnapshot> snapshot_rx, PipelineEventStream events,
                  rt::Sender<PipelineControl> control_tx,
                  std::shared_ptr<std::atomic<std::uint64_t>> stage_counter,
                  std::uint32_t total_stages,
                  std::shared_ptr<core::SessionRefRegistry> session_refs);
  PipelineHandler(PipelineHandler&&) noexcept;
  PipelineHandler& operator=(PipelineHandler&&) = delete;
  /// Sends `Abort`: a run whose handler goes away ends at its next control check.
  ~PipelineHandler();

  /// Waits for the run's outcome; consumes the handler.
  rt::awaitable<RunOutcome> result() &&;
  /// Asks the run to pause and waits for its snapshot; consumes the handler. A run that ended
  /// before it read the request answers with its own outcome instead: its result, or its error.
  rt::awaitable<std::expected<PauseOutcome, PipelineError>> pause() &&;
  /// Snapshots of a running pipeline are not provided: always `ChannelClosed` (`pause` gives one).
  std::expected<PipelineSnapshot, PipelineError> snapshot() const;
  /// Each queues one control message without waiting; `ChannelClosed` once the run has ended.
  std::expected<void, PipelineError> resume_in_place() const;
  std::expected<void, PipelineError> abort() const;
  /// The stage counter and its share of the stage count; never waits.
  ProgressSnapshot progress() const;

  /// The subscription made before the run began, so it misses none of its events; handed out once.
  std::optional<PipelineEventStream> take_stream();
  /// A new subscription that sees the events published from now on.
  PipelineEventStream stream_events() const;

  const std::shared_ptr<core::SessionRefRegistry>& session_refs() const { return session_refs_; }

 private:
  static rt::awaitable<RunOutcome> finish(PipelineHandler h);
  static rt::awaitable<std::expected<PauseOutcome, PipelineError>> pause_run(PipelineHandler h);
  std::expected<void, PipelineError> send(PipelineControl message) const;

  std::optional<rt::OneshotReceiver<RunOutcome>> result_rx_;
  std::optional<rt::OneshotReceiver<PipelineSnapshot>> snapshot_rx_;
  std::optional<PipelineEventStream> initial_events_;
  PipelineEventStream anchor_;  // never read: what later subscriptions are made from
  std::optional<rt::Sender<PipelineControl>> control_tx_;
  std::shared_ptr<std::atomic<std::uint64_t>> stage_counter_;
  std::uint32_t total_stages_ = 0;
  std::shared_ptr<core::SessionRefRegistry> session_refs_;
};

/// Where a run starts: fresh (index 0, nothing carried) or from a snapshot's values.
struct StartPoint {
  json::Value input = json::Value::object();
  Uuid run_id = Uuid::random();
  std::uint64_t start_index = 0;
  std::vector<StageResult> carried;
  SharedState shared_state;
};

/// Spawns the run task of `pipeline` and returns its handler at once. Must be called on the
/// runtime.
PipelineHandler start(Pipeline pipeline, StartPoint from,
                      std::shared_ptr<core::SessionRefRegistry> session_refs);

/// The start point of a resume from `snapshot` (after `check_resume`); its timestamp and active
/// workflows are dropped.
StartPoint resume_point(PipelineSnapshot snapshot);

}  // namespace vornex::pipeline
