// The run's state, the snapshot capture, and the snapshot's JSON text: written straight from the
// records into the serialisation engine's text sink, read straight from its text reader.
#include "pipeline/records.h"

#include <array>

#include "serde/serde.h"

namespace vornex::pipeline {

// ----------------------------------------------------------------------------------------------
// state

PipelineState::PipelineState(json::Value input, const std::vector<StageResult>& carried,
                             const SharedState& shared)
    : shared_(json::Value::object()), input_(std::move(input)) {
  // Carried stages go through put_output rather than record_output, so usage_total_ and
  // cost_total_usd_ start at zero and count only what is recorded on this object later. The
  // reserve is an upper bound, since skipped stages are left out.
  outputs_.reserve(carried.size());
  // A carried skipped stage recorded no output when it ran, so it adds none now: a resumed run
  // hands each stage the same input as a run that never paused.
  for (const StageResult& r : carried)
    if (!r.skipped) put_output(r.name, r.output);
  for (const auto& [key, value] : shared) shared_[key] = value;
}

// The result points into shared_ itself. A key that is present but holds a JSON null still gives a
// non-null pointer, so callers can tell it from an absent key.
const json::Value* PipelineState::get(std::string_view key) const {
  if (!shared_.is_object()) return nullptr;
  auto it = shared_.find(key);
  return it == shared_.end() ? nullptr : &*it;
}

// index_ maps a name to its position in outputs_. The pointer refers into that vector, so it must
// not be kept across a later record_output, which may reallocate the vector or replace the value.
const json::Value* PipelineState::stage_result(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &outputs_[it->second].second;
}

const json::Value& PipelineState::last_result() const {
  return outputs_.empty() ? input_ : outputs_.back().second;
}

void PipelineState::record_output(const std::string& name, const json::Value& output,
                                  const TokenUsage& usage, double cost) {
  // The totals grow on each call, even when the name is already recorded and put_output only
  // replaces its value: costs 0.1 and then 0.2 under one name add up to 0.3, while only the second
  // output is kept.
  usage_total_ += usage;
  cost_total_usd_ += cost;
  put_output(name, output);
}

void PipelineState::put_output(const std::string& name, json::Value output) {
  // A name recorded again keeps its place and takes the new value.
  auto [it, fresh] = index_.try_emplace(name, outputs_.size());
  // try_emplace was given the size before the append, which is exactly the position the new
  // element takes here. After "a" and "b" the index holds 0 and 1; recording "a" again finds 0 and
  // overwrites that slot, leaving the vector's length unchanged.
  if (fresh) {
    outputs_.emplace_back(name, std::move(output));
  } else {
    outputs_[it->second].second = std::move(output);
  }
}

PipelineSnapshot capture_pipeline_snapshot(const std::string& pipeline_name, const Uuid& run_id,
                                           std::uint64_t index,
                                           const std::vector<StageResult>& results,
                                           const PipelineState& state) {
  PipelineSnapshot s;
  s.pipeline_name = pipeline_name;
  s.run_id = run_id;
  s.timestamp = Timestamp::now();
  s.current_stage_index = index;
  s.completed_stages = results;
  if (state.shared_state().is_object())
    for (const auto& [key, value] : state.shared_state().items())
      s.shared_state.emplace(key, value);
  s.input = state.input();
  return s;
}

// ----------------------------------------------------------------------------------------------
// writing

namespace {

// The keys written here must match SnapshotFields::kNames and ActiveFields::kNames. The reader
// skips a name it doesn't know and then reports the expected one as missing, so renaming a key on
// one side alone makes written snapshots unreadable.
void write_snapshot(serde::TextSink& sink, const PipelineSnapshot& s) {
  sink.begin_object();
  sink.key("pipeline_name");
  sink.string(s.pipeline_name);
  sink.key("run_id");
  serde::write_into(sink, s.run_id);
  sink.key("timestamp");
  serde::write_into(sink, s.timestamp);
  sink.key("current_stage_index");
  sink.unsigned_int(s.current_stage_index);
  sink.key("completed_stages");
  serde::write_into(sink, s.completed_stages);
  sink.key("active_snapshots");
  sink.begin_array();
  for (const ActiveWorkflowSnapshot& a : s.active_snapshots) {
    sink.begin_object();
    sink.key("stage_name");
    sink.string(a.stage_name);
    sink.key("branch_name");
    // The key is written whether or not a branch is set, although the reader also accepts an
    // object without it.
    serde::write_into(sink, a.branch_name);
    sink.key("workflow_snapshot");
    core::write_workflow_snapshot(sink, a.workflow_snapshot);
    sink.end_object();
  }
  sink.end_array();
  sink.key("shared_state");
  serde::write_into(sink, s.shared_state);
  sink.key("input");
  sink.value(s.input);
  sink.end_object();
}

std::expected<std::string, PipelineError> write(const PipelineSnapshot& s, serde::Style style) {
  std::string out;
  out.reserve(256);
  // This document writes an exponent's sign either way (1e+16); the other JSON forms write
  // only a minus.
  serde::TextSink sink(out, style, serde::ExponentSign::Always);
  write_snapshot(sink, s);
  // The sink keeps its failure until asked, so one check after the whole document covers every
  // write above. On failure the partial text in `out` is dropped.
  if (sink.failed()) return std::unexpected(PipelineError::Serialization{std::move(*sink.error())});
  return out;
}

// ----------------------------------------------------------------------------------------------
// reading

using serde::Error;
using serde::Result;
using serde::TextSource;

/// Reads the fields of a hand-written record: each visitor names its fields and reads one by slot.
template <class Fields>
struct Visitor {
  static constexpr bool kTagged = false;
  Fields fields;
  // Bit f stands for slot f of kNames, so a record may have at most 32 fields. After slots 0, 1
  // and 3 it is 0b1011.
  std::uint32_t seen = 0;

  std::string_view expected() const { return Fields::kExpected; }
  std::size_t max_elements() const { return Fields::kNames.size(); }

  // Turns an object key into its slot, which value() then receives. In a snapshot "run_id" gives
  // slot 1; a second "run_id" finds bit 1 set and is refused, while an unknown name gives kSkip.
  Result<std::size_t> key(std::string_view k) {
    for (std::size_t f = 0; f < Fields::kNames.size(); ++f) {
      if (k != Fields::kNames[f]) continue;
      if (seen & (1u << f)) return std::unexpected(Error::duplicate_field(Fields::kNames[f]));
      seen |= 1u << f;
      return f;
    }
    return serde::kSkip;
  }
  template <class S>
  Result<void> value(std::size_t f, S& src) {
    return fields.read(f, src);
  }
  // In the array form there are no names, so the element's position is its slot.
  template <class S>
  Result<void> element(std::size_t f, S& src) {
    seen |= 1u << f;
    return fields.read(f, src);
  }
  // Reports the first missing field in kNames order, passing over those the record calls optional.
  Result<void> end_map() {
    for (std::size_t f = 0; f < Fields::kNames.size(); ++f)
      if (!(seen & (1u << f)) && !fields.optional(f))
        return std::unexpected(Error::missing_field(Fields::kNames[f]));
    return {};
  }
  // The array form has no way to leave out a middle field, so optional() isn't consulted: an
  // ActiveWorkflowSnapshot of two elements is refused, although an object may omit "branch_name".
  Result<void> end_seq(std::size_t count) {
    if (count >= Fields::kNames.size()) return {};
    return std::unexpected(Error::invalid_length(
        count, serde::with_elements(Fields::kExpected, Fields::kNames.size())));
  }
};

// The slot numbers in optional() and read() are positions in kNames, so reordering the names means
// changing both methods too. Values are read straight into `out`, which must outlive the visitor.
struct ActiveFields {
  static constexpr std::string_view kExpected = "struct ActiveWorkflowSnapshot";
  static constexpr std::array<std::string_view, 3> kNames = {"stage_name", "branch_name",
                                                             "workflow_snapshot"};
  ActiveWorkflowSnapshot& out;

  bool optional(std::size_t f) const { return f == 1; }
  Result<void> read(std::size_t f, TextSource& src) {
    switch (f) {
      case 0:
        return serde::read_into(src, out.stage_name);
      case 1:
        return serde::read_into(src, out.branch_name);
      default:
        return core::read_workflow_snapshot(src, out.workflow_snapshot);
    }
  }
};

struct SnapshotFields {
  static constexpr std::string_view kExpected = "struct PipelineSnapshot";
  static constexpr std::array<std::string_view, 8> kNames = {
      "pipeline_name",    "run_id",           "timestamp",    "current_stage_index",
      "completed_stages", "active_snapshots", "shared_state", "input"};
  PipelineSnapshot& out;

  // Every snapshot field must be present, even when its list or map is empty.
  bool optional(std::size_t) const { return false; }
  Result<void> read(std::size_t f, TextSource& src) {
    switch (f) {
      case 0:
        return serde::read_into(src, out.pipeline_name);
      case 1:
        return serde::read_into(src, out.run_id);
      case 2:
        return serde::read_into(src, out.timestamp);
      case 3:
        return serde::read_into(src, out.current_stage_index, "usize");
      case 4:
        return serde::read_into(src, out.completed_stages);
      case 5:
        out.active_snapshots.clear();
        return src.read_seq("a sequence", [&](TextSource& sub) -> Result<void> {
          // The element is appended first and then filled in place. The visitor's reference into
          // the vector stays valid because it is gone before the next emplace_back can reallocate.
          Visitor<ActiveFields> visitor{ActiveFields{out.active_snapshots.emplace_back()}};
          return sub.read_record(visitor);
        });
      case 6:
        return serde::read_into(src, out.shared_state);
      default:
        return serde::read_into(src, out.input);
    }
  }
};

}  // namespace

std::expected<std::string, PipelineError> pipeline_snapshot_to_json(
    const PipelineSnapshot& snapshot) {
  return write(snapshot, serde::Style::Compact);
}

std::expected<std::string, PipelineError> pipeline_snapshot_to_json_pretty(
    const PipelineSnapshot& snapshot) {
  return write(snapshot, serde::Style::Pretty);
}

std::expected<PipelineSnapshot, PipelineError> pipeline_snapshot_from_json(std::string_view text) {
  PipelineSnapshot s;
  TextSource src(text);
  Visitor<SnapshotFields> visitor{SnapshotFields{s}};
  auto r = src.read_record(visitor);
  // finish() runs only after a good record, so the first error is the one reported. Whatever was
  // read into `s` by then is discarded.
  if (r) r = src.finish();
  if (!r) return std::unexpected(PipelineError::Serialization{src.locate(std::move(r.error()))});
  return s;
}

}  // namespace vornex::pipeline
