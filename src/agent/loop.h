// The agent loop: rounds of model calls and tool executions until the model answers without tools,
// calls an ending tool, or reaches the round limit; and its built-in finish tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/model.h"
#include "runtime/rt.h"

namespace vornex::agent {

inline constexpr const char* kFinishWorkflowToolName = "finish_workflow";
inline constexpr const char* kFinishToolName = "finish";

/// A tool the loop offers and runs. One object may serve several executions at once.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual llm::ToolDefinition definition() const = 0;
  virtual rt::awaitable<llm::Result<llm::ToolOutput>> execute(json::Value arguments) = 0;
  /// A call of an ending tool ends the loop instead of running.
  virtual bool is_exit() const { return false; }
};
using ToolPtr = std::shared_ptr<Tool>;

struct AgentConfig {
  std::vector<ToolPtr> tools;
  std::uint32_t max_iterations = 10;
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool add_finish_tool = false;
  bool no_finish_tool = false;
  std::optional<std::string> finish_tool_name;  // none: "finish_workflow"
  std::uint64_t tool_concurrency = 0;           // 0: no limit
};

namespace event {
struct ToolCalled {
  std::uint32_t iteration = 0;
  llm::ToolCall tool_call;
};
struct ToolResult {
  std::uint32_t iteration = 0;
  std::string tool_name;
  json::Value result;
};
struct IterationComplete {
  std::uint32_t iteration = 0;
  bool had_tool_calls = false;
};
}  // namespace event
using AgentEvent = std::variant<event::ToolCalled, event::ToolResult, event::IterationComplete>;
/// Told of each event; the run waits until the returned operation has finished, so events arrive
/// one at a time and in order, and a sink may do asynchronous work of its own.
using EventSink = std::function<rt::awaitable<void>(AgentEvent)>;

struct AgentResult {
  llm::CompletionResponse response;
  std::vector<llm::ChatMessage> messages;
  std::uint32_t iterations = 0;
  std::optional<llm::TokenUsage> total_usage;  // saturating sums
  std::optional<double> total_cost;
  llm::RequestTiming timing;
};

/// The "finish" tool, added by `add_finish_tool`: its calls carry a plain answer.
class FinishTool final : public Tool {
 public:
  llm::ToolDefinition definition() const override;
  rt::awaitable<llm::Result<llm::ToolOutput>> execute(json::Value arguments) override;
};

/// The synthetic ending tool: its calls carry a structured result and an optional summary.
class FinishWorkflowTool final : public Tool {
 public:
  explicit FinishWorkflowTool(std::string name = kFinishWorkflowToolName)
      : name_(std::move(name)) {}
  llm::ToolDefinition definition() const override;
  rt::awaitable<llm::Result<llm::ToolOutput>> execute(json::Value arguments) override;
  bool is_exit() const override { return true; }

 private:
  std::string name_;
};

/// The first tool whose definition bears `name` exactly, or null.
ToolPtr find_tool_by_name(const std::vector<ToolPtr>& tools, const std::string& name);

/// Runs the loop; events go to `on_event` (from the run's task, awaited one by one) when given.
rt::awaitable<llm::Result<AgentResult>> run_agent_loop(llm::CompletionModelPtr model,
                                                       std::vector<llm::ChatMessage> messages,
                                                       AgentConfig config,
                                                       EventSink on_event = nullptr);

}  // namespace vornex::agent
