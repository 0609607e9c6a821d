// Internal to pipelines: the execution of one stage, as the stage loop starts it.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "pipeline/pipeline.h"
#include "runtime/in_span.h"
#include "runtime/log.h"

namespace vornex::pipeline::detail {

inline constexpr std::string_view kLogTarget = "vornex_pipeline::pipeline";

using EventSender = rt::BroadcastSender<PipelineEvent>;

/// Emits one log record under the pipeline's target when that level is enabled.
void log_record(log::Level level, std::string_view message,
                std::initializer_list<log::Field> fields);

/// A stage that ran its workflows: its output, and the usage and cost its runs reported.
struct Completed {
  json::Value output;
  TokenUsage usage;
  double cost_usd = 0.0;
};
/// The stage's condition answered false.
struct Skipped {};

using StageOutcome = std::variant<Completed, Skipped, PipelineError>;

/// What a stage execution works with; it owns all of it, so an abandoned execution may unwind after
/// its run.
struct StageEnv {
  StatePtr state;
  EventSender events;
  std::optional<Duration> timeout;
  std::shared_ptr<core::SessionRefRegistry> registry;
};

/// Runs one stage entry to its outcome.
rt::awaitable<StageOutcome> execute_pipeline_stage(StageKind stage, StageEnv env);

}  // namespace vornex::pipeline::detail
