// The JSON-text route of run histories.
#include "llm/history.h"

#include "serde/serde.h"

namespace vornex::llm {

serde::Result<WorkflowHistory> workflow_history_from_json_text(std::string_view text) {
  return serde::from_json_text<WorkflowHistory>(text);
}

serde::Result<std::string> workflow_history_to_json_text(const WorkflowHistory& history) {
  return serde::to_json_text(history);
}

}  // namespace vornex::llm
