// The history records of a workflow run: what happened (fifteen kinds), each entry stamped
// and numbered, and the run's append-only list of them, with their JSON forms.
//
// The records are declared once on the serialisation engine, so the JSON text and value
// routes here and the Python routes of the module read and write them with the same rules
// and messages. Entries are plain values: copying one copies everything in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serde/enum_by_name.h"
#include "serde/serde.h"

namespace vornex::telemetry {

namespace serde = vornex::serde;

/// Why a run paused: on request, or to wait for requested input.
enum class PauseReason : std::uint8_t { Manual, InputRequired };

constexpr auto serde_schema(serde::tag_t<PauseReason>) {
  return serde::enumeration<PauseReason>("PauseReason", "Manual", "InputRequired");
}

// Read by name only: an integer is not a pause reason.
template <class S>
serde::Result<void> read_into(S& src, PauseReason& out, std::string_view expecting = {}) {
  return serde::read_enum_by_name(src, out, expecting);
}

// ---- the fifteen kinds, in their fixed order --------------------------------------------

struct WorkflowStarted {
  json::Value input;
  bool operator==(const WorkflowStarted&) const = default;
};
struct EventReceived {
  std::string event_type;
  std::optional<std::string> source_step;
  bool operator==(const EventReceived&) const = default;
};
struct StepDispatched {
  std::string step_name;
  std::string event_type;
  bool operator==(const StepDispatched&) const = default;
};
struct StepCompleted {
  std::string step_name;
  std::uint64_t duration_ms = 0;
  std::string output_type;
  bool operator==(const StepCompleted&) const = default;
};
struct StepFailed {
  std::string step_name;
  std::string error;
  std::uint64_t duration_ms = 0;
  bool operator==(const StepFailed&) const = default;
};
struct LlmCallStarted {
  std::string provider;
  std::string model;
  bool operator==(const LlmCallStarted&) const = default;
};
struct LlmCallCompleted {
  std::string provider;
  std::string model;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const LlmCallCompleted&) const = default;
};
struct LlmCallFailed {
  std::string provider;
  std::string model;
  std::string error;
  std::uint64_t duration_ms = 0;
  bool operator==(const LlmCallFailed&) const = default;
};
struct WorkflowPaused {
  PauseReason reason = PauseReason::Manual;
  std::uint64_t pending_count = 0;
  bool operator==(const WorkflowPaused&) const = default;
};
struct WorkflowResumed {
  bool operator==(const WorkflowResumed&) const = default;
};
struct InputRequested {
  std::string request_id;
  std::string prompt;
  bool operator==(const InputRequested&) const = default;
};
struct InputReceived {
  std::string request_id;
  bool operator==(const InputReceived&) const = default;
};
struct WorkflowCompleted {
  std::uint64_t duration_ms = 0;
  bool operator==(const WorkflowCompleted&) const = default;
};
struct WorkflowFailed {
  std::string error;
  std::uint64_t duration_ms = 0;
  bool operator==(const WorkflowFailed&) const = default;
};
struct WorkflowTimedOut {
  std::uint64_t elapsed_ms = 0;
  bool operator==(const WorkflowTimedOut&) const = default;
};

/// The payload of one history entry.
using HistoryEventKind =
    std::variant<WorkflowStarted, EventReceived, StepDispatched, StepCompleted, StepFailed, LlmCallStarted,
                 LlmCallCompleted, LlmCallFailed, WorkflowPaused, WorkflowResumed, InputRequested, InputReceived,
                 WorkflowCompleted, WorkflowFailed, WorkflowTimedOut>;

/// The variant names in variant order: the "type" tag of the written forms.
inline constexpr std::array<std::string_view, 15> kKindNames{
    "WorkflowStarted", "EventReceived",  "StepDispatched", "StepCompleted",   "StepFailed",
    "LlmCallStarted",  "LlmCallCompleted", "LlmCallFailed", "WorkflowPaused", "WorkflowResumed",
    "InputRequested",  "InputReceived",  "WorkflowCompleted", "WorkflowFailed", "WorkflowTimedOut"};
static_assert(kKindNames.size() == std::variant_size_v<HistoryEventKind>);

/// The variant name of a kind ("StepCompleted").
inline std::string_view kind_name(const HistoryEventKind& kind) { return kKindNames[kind.index()]; }

#define VORNEX_HISTORY_RECORD(T, ...)            \
  constexpr auto serde_schema(serde::tag_t<T>) { \
    using R = T;                                 \
    return serde::record<T>(#T, __VA_ARGS__);    \
  }
#define VORNEX_F(name) serde::field(#name, &R::name)

VORNEX_HISTORY_RECORD(WorkflowStarted, VORNEX_F(input))
// An absent source step is written as null: every field of a kind is always written.
VORNEX_HISTORY_RECORD(EventReceived, VORNEX_F(event_type), VORNEX_F(source_step).null_when_none())
VORNEX_HISTORY_RECORD(StepDispatched, VORNEX_F(step_name), VORNEX_F(event_type))
VORNEX_HISTORY_RECORD(StepCompleted, VORNEX_F(step_name), VORNEX_F(duration_ms), VORNEX_F(output_type))
VORNEX_HISTORY_RECORD(StepFailed, VORNEX_F(step_name), VORNEX_F(error), VORNEX_F(duration_ms))
VORNEX_HISTORY_RECORD(LlmCallStarted, VORNEX_F(provider), VORNEX_F(model))
VORNEX_HISTORY_RECORD(LlmCallCompleted, VORNEX_F(provider), VORNEX_F(model), VORNEX_F(prompt_tokens),
                      VORNEX_F(completion_tokens), VORNEX_F(total_tokens), VORNEX_F(duration_ms))
VORNEX_HISTORY_RECORD(LlmCallFailed, VORNEX_F(provider), VORNEX_F(model), VORNEX_F(error), VORNEX_F(duration_ms))
// The pending count is a size: messages name it "usize".
VORNEX_HISTORY_RECORD(WorkflowPaused, VORNEX_F(reason), VORNEX_F(pending_count).expecting("usize"))
VORNEX_HISTORY_RECORD(InputRequested, VORNEX_F(request_id), VORNEX_F(prompt))
VORNEX_HISTORY_RECORD(InputReceived, VORNEX_F(request_id))
VORNEX_HISTORY_RECORD(WorkflowCompleted, VORNEX_F(duration_ms))
VORNEX_HISTORY_RECORD(WorkflowFailed, VORNEX_F(error), VORNEX_F(duration_ms))
VORNEX_HISTORY_RECORD(WorkflowTimedOut, VORNEX_F(elapsed_ms))

constexpr auto serde_schema(serde::tag_t<HistoryEventKind>) {
  return serde::internally_tagged<HistoryEventKind>(
      "HistoryEventKind", "type", serde::Rename::AsDeclared, serde::alt<WorkflowStarted>(kKindNames[0]),
      serde::alt<EventReceived>(kKindNames[1]), serde::alt<StepDispatched>(kKindNames[2]),
      serde::alt<StepCompleted>(kKindNames[3]), serde::alt<StepFailed>(kKindNames[4]),
      serde::alt<LlmCallStarted>(kKindNames[5]), serde::alt<LlmCallCompleted>(kKindNames[6]),
      serde::alt<LlmCallFailed>(kKindNames[7]), serde::alt<WorkflowPaused>(kKindNames[8]),
      serde::unit<WorkflowResumed>(kKindNames[9]), serde::alt<InputRequested>(kKindNames[10]),
      serde::alt<InputReceived>(kKindNames[11]), serde::alt<WorkflowCompleted>(kKindNames[12]),
      serde::alt<WorkflowFailed>(kKindNames[13]), serde::alt<WorkflowTimedOut>(kKindNames[14]));
}

// ---- entries and the history of one run ------------------------------------------------

/// One entry: when it was appended (UTC), its position in its history, what happened.
struct HistoryEvent {
  serde::Timestamp timestamp;
  std::uint64_t sequence = 0;
  HistoryEventKind kind;
  bool operator==(const HistoryEvent&) const = default;
};
VORNEX_HISTORY_RECORD(HistoryEvent, VORNEX_F(timestamp), VORNEX_F(sequence), VORNEX_F(kind))

/// The append-only history of one run; entries stand in append order.
struct WorkflowHistory {
  serde::Uuid run_id;
  std::string workflow_name;
  std::vector<HistoryEvent> events;

  /// Appends `kind` stamped with the current UTC time and numbered with the entry count.
  void push(HistoryEventKind kind);
  bool operator==(const WorkflowHistory&) const = default;
};
VORNEX_HISTORY_RECORD(WorkflowHistory, VORNEX_F(run_id), VORNEX_F(workflow_name), VORNEX_F(events))

#undef VORNEX_F
#undef VORNEX_HISTORY_RECORD

/// The whole history as compact JSON text, keys in declaration order.
serde::Result<std::string> history_to_json(const WorkflowHistory& history);
/// Reads a history from JSON text; errors name the line and column.
serde::Result<WorkflowHistory> history_from_json(std::string_view text);

}  // namespace vornex::telemetry
