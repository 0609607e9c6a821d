// Iteration requests, usage totals and elapsed time of the agent loop.
#include "llm/agent.h"

namespace vornex::llm {

CompletionRequest agent_iteration_request(const std::vector<ChatMessage>& conversation,
                                          const AgentConfig& config,
                                          const std::vector<ToolDefinition>& tools) {
  CompletionRequest request(conversation);
  // The model must see the agent's tools, or it could never call them.
  request.tools = tools;
  request.temperature = config.temperature;
  request.max_tokens = config.max_tokens;
  return request;
}

void add_usage_into_total(std::optional<TokenUsage>& total,
                          const std::optional<TokenUsage>& usage) {
  if (!usage) return;
  total = total ? total->add(*usage) : *usage;
}

RequestTiming timing_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point now) {
  RequestTiming timing;
  if (now <= start) {
    timing.total_ms = 0;
  } else {
    // steady_clock counts in nanoseconds as a signed 64-bit value, so this cannot overflow u64.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    timing.total_ms = static_cast<std::uint64_t>(elapsed.count());
  }
  return timing;
}

RequestTiming timing_since(std::chrono::steady_clock::time_point start) {
  return timing_between(start, std::chrono::steady_clock::now());
}

}  // namespace vornex::llm
