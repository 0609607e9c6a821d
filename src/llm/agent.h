// The data-model side of the agent loop: each iteration's request, usage totals and elapsed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "llm/message.h"
#include "llm/request.h"
#include "llm/tool.h"
#include "llm/usage.h"

namespace vornex::llm {

/// The name of the synthetic tool an agent run calls to finish the workflow with its answer.
inline constexpr const char* kFinishWorkflowToolName = "finish_workflow";

/// The settings of an agent run that shape each iteration's request.
struct AgentConfig {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

/// The request of one iteration: the whole conversation, the agent's tools and its sampling
/// settings.
CompletionRequest agent_iteration_request(const std::vector<ChatMessage>& conversation,
                                          const AgentConfig& config,
                                          const std::vector<ToolDefinition>& tools);

/// Adds one answer's usage into the run's total (saturating); an absent usage changes nothing.
void add_usage_into_total(std::optional<TokenUsage>& total, const std::optional<TokenUsage>& usage);

/// The run's timing: only `total_ms`, the whole milliseconds elapsed since `start`.
RequestTiming timing_since(std::chrono::steady_clock::time_point start);

/// As above with an explicit clock reading, for callers that already took one.
RequestTiming timing_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now);

}  // namespace vornex::llm
