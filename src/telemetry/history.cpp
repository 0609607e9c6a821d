// Appending to a run's history and the whole-history JSON forms.
#include "telemetry/history.h"

#include <utility>

namespace vornex::telemetry {

void WorkflowHistory::push(HistoryEventKind kind) {
  events.push_back(HistoryEvent{serde::Timestamp::now(), events.size(), std::move(kind)});
}

serde::Result<std::string> history_to_json(const WorkflowHistory& history) { return serde::to_json_text(history); }

serde::Result<WorkflowHistory> history_from_json(std::string_view text) {
  return serde::from_json_text<WorkflowHistory>(text);
}

}  // namespace vornex::telemetry
