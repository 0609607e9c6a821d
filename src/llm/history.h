// The history records of a workflow run, with their JSON forms and the JSON-text reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/serde_support.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/timestamp.h"
#include "serde/uuid.h"

namespace vornex::llm {

/// Why a run paused.
enum class PauseReason : std::uint8_t { Manual, InputRequired };

// The name list runs parallel to the enumerators, "Manual" for 0 and "InputRequired" for 1, so a
// new reason needs its name added here at the same position. These strings are the JSON form:
// renaming one changes what stored histories must contain to be read.
constexpr auto serde_schema(serde::tag_t<PauseReason>) {
  return serde::enumeration<PauseReason>("PauseReason", "Manual", "InputRequired");
}

// Overload for this one enum: it hands the whole read to read_enum_by_name and returns that result
// unchanged, error included. `expecting` is empty unless the caller supplies a text.
template <class S>
serde::Result<void> read_into(S& src, PauseReason& out, std::string_view expecting = {}) {
  return read_enum_by_name(src, out, expecting);
}

namespace history {

// The one kind that carries free-form JSON. The others have typed fields or none, so the writer's
// nesting limit concerns this input.
struct WorkflowStarted {
  json::Value input;
  bool operator==(const WorkflowStarted&) const = default;
};
// The field is event_type rather than "type" because the variant's tag takes the key "type" in the
// same JSON object. No field of a kind may use that key.
struct EventReceived {
  std::string event_type;
  // Unset and an empty string are different values, and two events that differ only in this
  // compare unequal.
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
// Shares step_name and duration_ms with StepCompleted but has the error text where that one has
// output_type. The error stands before the duration, and the written JSON follows that order.
struct StepFailed {
  std::string step_name;
  std::string error;
  std::uint64_t duration_ms = 0;
  bool operator==(const StepFailed&) const = default;
};
// Provider and model are the only fields common to the three call records. No call id is kept, so
// a start is tied to its outcome by these two names and by its place in the history.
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
  // Stored as its own number and not summed from the two counts above. With 100 prompt and 20
  // completion tokens the total is whatever was put here, 120 or otherwise.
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
  // A default-built record says Manual, so code that pauses for input has to set InputRequired
  // itself.
  PauseReason reason = PauseReason::Manual;
  std::uint64_t pending_count = 0;
  bool operator==(const WorkflowPaused&) const = default;
};
// Has no members, so two of these always compare equal, and the tag is the whole JSON object:
// {"type": "WorkflowResumed"}. It is also the only kind without a serde_schema of its own. Giving
// it a field means writing one and changing its entry in the variant's schema from unit to alt.
struct WorkflowResumed {
  bool operator==(const WorkflowResumed&) const = default;
};
struct InputRequested {
  std::string request_id;
  std::string prompt;
  bool operator==(const InputRequested&) const = default;
};
// Records that an answer came, not the answer itself. The request_id is what pairs it with an
// InputRequested.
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
  // The key is elapsed_ms here, while WorkflowCompleted and WorkflowFailed use duration_ms. Code
  // that takes the length of a run from its last event must handle both names.
  std::uint64_t elapsed_ms = 0;
  bool operator==(const WorkflowTimedOut&) const = default;
};

}  // namespace history

/// What happened; the variant index is the declaration order of the fifteen names.
using HistoryEventKind =
    std::variant<history::WorkflowStarted, history::EventReceived, history::StepDispatched,
                 history::StepCompleted, history::StepFailed, history::LlmCallStarted,
                 history::LlmCallCompleted, history::LlmCallFailed, history::WorkflowPaused,
                 history::WorkflowResumed, history::InputRequested, history::InputReceived,
                 history::WorkflowCompleted, history::WorkflowFailed, history::WorkflowTimedOut>;

/// One entry of a run's history.
struct HistoryEvent {
  serde::Timestamp timestamp;
  // The record neither assigns nor checks this number. Whoever appends the event has to choose it,
  // and a default-built event has 0.
  std::uint64_t sequence = 0;
  // A std::variant starts on its first alternative, so a default-built event already claims
  // WorkflowStarted. Set the kind before appending.
  HistoryEventKind kind;
  bool operator==(const HistoryEvent&) const = default;
};

/// The history of one run, events in the order appended.
struct WorkflowHistory {
  serde::Uuid run_id;
  std::string workflow_name;
  // Order counts in comparison: the same events in another order make an unequal history.
  std::vector<HistoryEvent> events;
  bool operator==(const WorkflowHistory&) const = default;
};

/// Reads a history from JSON text; errors carry " at line L column C".
serde::Result<WorkflowHistory> workflow_history_from_json_text(std::string_view text);

/// Writes a history as compact JSON text, fields in declaration order; fails only for what
/// the reader would refuse (invalid UTF-8, an input nested deeper than 127 levels).
serde::Result<std::string> workflow_history_to_json_text(const WorkflowHistory& history);

// ---- JSON forms -----------------------------------------------------------------------

namespace history {

// Each schema is a free overload picked by its tag type. It stands in the namespace of its record
// so that argument-dependent lookup on the tag can find it. The quoted key is independent of the
// member pointer, so a member can be renamed without changing the JSON as long as the key stays.
constexpr auto serde_schema(serde::tag_t<WorkflowStarted>) {
  using T = WorkflowStarted;
  return serde::record<T>("WorkflowStarted", serde::field("input", &T::input));
}
constexpr auto serde_schema(serde::tag_t<EventReceived>) {
  using T = EventReceived;
  return serde::record<T>("EventReceived", serde::field("event_type", &T::event_type),
                          serde::field("source_step", &T::source_step));
}
constexpr auto serde_schema(serde::tag_t<StepDispatched>) {
  using T = StepDispatched;
  return serde::record<T>("StepDispatched", serde::field("step_name", &T::step_name),
                          serde::field("event_type", &T::event_type));
}
constexpr auto serde_schema(serde::tag_t<StepCompleted>) {
  using T = StepCompleted;
  // As a kind, a step "fetch" that took 12 ms and gave a "Page" has the members "type":
  // "StepCompleted", "step_name": "fetch", "duration_ms": 12 and "output_type": "Page", all in one
  // flat object.
  return serde::record<T>("StepCompleted", serde::field("step_name", &T::step_name),
                          serde::field("duration_ms", &T::duration_ms),
                          serde::field("output_type", &T::output_type));
}
constexpr auto serde_schema(serde::tag_t<StepFailed>) {
  using T = StepFailed;
  return serde::record<T>("StepFailed", serde::field("step_name", &T::step_name),
                          serde::field("error", &T::error),
                          serde::field("duration_ms", &T::duration_ms));
}
constexpr auto serde_schema(serde::tag_t<LlmCallStarted>) {
  using T = LlmCallStarted;
  return serde::record<T>("LlmCallStarted", serde::field("provider", &T::provider),
                          serde::field("model", &T::model));
}
constexpr auto serde_schema(serde::tag_t<LlmCallCompleted>) {
  using T = LlmCallCompleted;
  return serde::record<T>(
      "LlmCallCompleted", serde::field("provider", &T::provider), serde::field("model", &T::model),
      serde::field("prompt_tokens", &T::prompt_tokens),
      serde::field("completion_tokens", &T::completion_tokens),
      serde::field("total_tokens", &T::total_tokens), serde::field("duration_ms", &T::duration_ms));
}
constexpr auto serde_schema(serde::tag_t<LlmCallFailed>) {
  using T = LlmCallFailed;
  return serde::record<T>("LlmCallFailed", serde::field("provider", &T::provider),
                          serde::field("model", &T::model), serde::field("error", &T::error),
                          serde::field("duration_ms", &T::duration_ms));
}
constexpr auto serde_schema(serde::tag_t<WorkflowPaused>) {
  using T = WorkflowPaused;
  // The expected-type text for this count is set to "usize", although the member is a
  // std::uint64_t like the durations, which keep the default text.
  return serde::record<T>("WorkflowPaused", serde::field("reason", &T::reason),
                          serde::field("pending_count", &T::pending_count).expecting("usize"));
}
constexpr auto serde_schema(serde::tag_t<InputRequested>) {
  using T = InputRequested;
  return serde::record<T>("InputRequested", serde::field("request_id", &T::request_id),
                          serde::field("prompt", &T::prompt));
}
constexpr auto serde_schema(serde::tag_t<InputReceived>) {
  using T = InputReceived;
  return serde::record<T>("InputReceived", serde::field("request_id", &T::request_id));
}
constexpr auto serde_schema(serde::tag_t<WorkflowCompleted>) {
  using T = WorkflowCompleted;
  return serde::record<T>("WorkflowCompleted", serde::field("duration_ms", &T::duration_ms));
}
constexpr auto serde_schema(serde::tag_t<WorkflowFailed>) {
  using T = WorkflowFailed;
  return serde::record<T>("WorkflowFailed", serde::field("error", &T::error),
                          serde::field("duration_ms", &T::duration_ms));
}
constexpr auto serde_schema(serde::tag_t<WorkflowTimedOut>) {
  using T = WorkflowTimedOut;
  return serde::record<T>("WorkflowTimedOut", serde::field("elapsed_ms", &T::elapsed_ms));
}

/// Tagged by "type" with the variant names as declared ("WorkflowStarted").
constexpr auto serde_schema(serde::tag_t<HistoryEventKind>) {
  // HistoryEventKind is an alias of a std::variant, so lookup on its tag reaches namespace history
  // through the alternatives but does not reach vornex::llm; this overload has to stay in history.
  // The entries follow the order of the variant's alternatives, and a new kind must be added at
  // the same place in both lists.
  return serde::internally_tagged<HistoryEventKind>(
      "HistoryEventKind", "type", serde::Rename::AsDeclared,
      serde::alt<WorkflowStarted>("WorkflowStarted"), serde::alt<EventReceived>("EventReceived"),
      serde::alt<StepDispatched>("StepDispatched"), serde::alt<StepCompleted>("StepCompleted"),
      serde::alt<StepFailed>("StepFailed"), serde::alt<LlmCallStarted>("LlmCallStarted"),
      serde::alt<LlmCallCompleted>("LlmCallCompleted"), serde::alt<LlmCallFailed>("LlmCallFailed"),
      serde::alt<WorkflowPaused>("WorkflowPaused"), serde::unit<WorkflowResumed>("WorkflowResumed"),
      serde::alt<InputRequested>("InputRequested"), serde::alt<InputReceived>("InputReceived"),
      serde::alt<WorkflowCompleted>("WorkflowCompleted"),
      serde::alt<WorkflowFailed>("WorkflowFailed"),
      serde::alt<WorkflowTimedOut>("WorkflowTimedOut"));
}

}  // namespace history

constexpr auto serde_schema(serde::tag_t<HistoryEvent>) {
  using T = HistoryEvent;
  // The kind is a nested object under "kind", so its "type" tag does not mix with the event's own
  // keys: {"timestamp": ..., "sequence": 3, "kind": {"type": "WorkflowResumed"}}.
  return serde::record<T>("HistoryEvent", serde::field("timestamp", &T::timestamp),
                          serde::field("sequence", &T::sequence), serde::field("kind", &T::kind));
}

constexpr auto serde_schema(serde::tag_t<WorkflowHistory>) {
  using T = WorkflowHistory;
  return serde::record<T>("WorkflowHistory", serde::field("run_id", &T::run_id),
                          serde::field("workflow_name", &T::workflow_name),
                          serde::field("events", &T::events));
}

}  // namespace vornex::llm
