// The records of a pipeline run: its live state, stage results, the final result and the snapshot
// with its JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/session_ref.h"
#include "core/snapshot.h"
#include "core/token_usage.h"
#include "core/uuid.h"
#include "pipeline/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/timestamp.h"

namespace vornex::pipeline {

using core::TokenUsage;
using core::Uuid;
using serde::Timestamp;

/// The shared key/value store of a run. Kept sorted: snapshots and results list it in one stable
/// order.
using SharedState = std::map<std::string, json::Value>;

/// The outcome of one finished stage.
struct StageResult {
  std::string name;
  json::Value output;
  bool skipped = false;
  std::uint64_t duration_ms = 0;
  std::optional<TokenUsage> usage;  // absent when every count is zero
  std::optional<double> cost_usd;   // absent when the cost is exactly 0.0
  friend bool operator==(const StageResult&, const StageResult&) = default;
};

constexpr auto serde_schema(serde::tag_t<StageResult>) {
  using T = StageResult;
  return serde::record<T>("StageResult", serde::field("name", &T::name),
                          serde::field("output", &T::output), serde::field("skipped", &T::skipped),
                          serde::field("duration_ms", &T::duration_ms),
                          serde::field("usage", &T::usage).defaulted(),
                          serde::field("cost_usd", &T::cost_usd).defaulted());
}

/// The live state of one run: what the stages have produced so far. Only the run task changes it,
/// between stages.
class PipelineState {
 public:
  PipelineState(json::Value input, const std::vector<StageResult>& carried,
                const SharedState& shared);

  const json::Value& input() const { return input_; }
  /// The shared store (always an object).
  const json::Value& shared_state() const { return shared_; }
  /// The member `key` of the shared store, or null when absent.
  const json::Value* get(std::string_view key) const;
  /// The recorded output of stage `name`, or null when that stage has not been recorded.
  const json::Value* stage_result(std::string_view name) const;
  /// The output of the last recorded stage, or the input when none is.
  const json::Value& last_result() const;
  const std::vector<std::pair<std::string, json::Value>>& stage_outputs() const { return outputs_; }
  const TokenUsage& usage_total() const { return usage_total_; }
  double cost_total_usd() const { return cost_total_usd_; }

  /// Records a stage that ran: adds its usage and cost to the totals and its output under its name.
  void record_output(const std::string& name, const json::Value& output, const TokenUsage& usage,
                     double cost);

 private:
  void put_output(const std::string& name, json::Value output);

  std::vector<std::pair<std::string, json::Value>> outputs_;  // in the order recorded
  std::unordered_map<std::string, std::size_t> index_;
  json::Value shared_;
  json::Value input_;
  TokenUsage usage_total_;
  double cost_total_usd_ = 0.0;
};

/// What a run that finished every stage hands back.
struct PipelineResult {
  std::string pipeline_name;
  Uuid run_id;
  json::Value final_output;
  std::vector<StageResult> stage_results;
  SharedState shared_state;
  TokenUsage usage_total;
  double cost_total_usd = 0.0;
  std::shared_ptr<core::SessionRefRegistry> session_refs;
};

/// A workflow that was running inside a stage when its pipeline paused.
struct ActiveWorkflowSnapshot {
  std::string stage_name;
  std::optional<std::string> branch_name;
  core::WorkflowSnapshot workflow_snapshot;
  friend bool operator==(const ActiveWorkflowSnapshot&, const ActiveWorkflowSnapshot&) = default;
};

/// Where a run stands, for resuming it.
struct PipelineSnapshot {
  std::string pipeline_name;
  Uuid run_id;
  Timestamp timestamp;
  std::uint64_t current_stage_index = 0;
  std::vector<StageResult> completed_stages;
  std::vector<ActiveWorkflowSnapshot> active_snapshots;
  SharedState shared_state;
  json::Value input;
  friend bool operator==(const PipelineSnapshot&, const PipelineSnapshot&) = default;
};

/// A snapshot of a run at stage `index`, stamped with the current time; lists no active workflows.
PipelineSnapshot capture_pipeline_snapshot(const std::string& pipeline_name, const Uuid& run_id,
                                           std::uint64_t index,
                                           const std::vector<StageResult>& results,
                                           const PipelineState& state);

/// The compact JSON text of a snapshot.
std::expected<std::string, PipelineError> pipeline_snapshot_to_json(
    const PipelineSnapshot& snapshot);
/// The pretty JSON text (two blanks per level).
std::expected<std::string, PipelineError> pipeline_snapshot_to_json_pretty(
    const PipelineSnapshot& snapshot);
/// Reads either form back; `Serialization` with the reader's positioned message.
std::expected<PipelineSnapshot, PipelineError> pipeline_snapshot_from_json(std::string_view text);

}  // namespace vornex::pipeline
