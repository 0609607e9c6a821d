/*
 * Lets a model work with tools: it asks the model, runs the tool calls in the answer, appends
 * their results to the conversation and asks again. run_agent_loop drives this and keeps the
 * conversation, tools and totals in one Run. execute_round runs a round's calls side by side but
 * returns outcomes in call order, which lets the loop pair outcomes[i] with
 * response.tool_calls[i]. Calls that end the run are picked out before any tool of the round
 * starts. When the rounds are used up, a last request without tools gets the answer.
 */
#include "agent/loop.h"

#include <utility>

#include "llm/agent.h"
#include "runtime/task_set.h"

namespace vornex::agent {

namespace {

// A bare brace list leaves nlohmann::json to choose between array and object: {"type", "object"}
// alone would become an array of two strings. Here the result is an object even with no members.
json::Value object_of(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, value] : members) v[k] = value;
  return v;
}

}  // namespace

llm::ToolDefinition FinishTool::definition() const {
  return {
      kFinishToolName,
      "Call this tool when you have the final answer and want to stop using tools. Pass the final "
      "answer as "
      "the 'answer' argument.",
      object_of(
          {{"type", "object"},
           {"properties",
            object_of({{"answer",
                        object_of({{"type", "string"},
                                   {"description", "The final answer to return to the user."}})}})},
           {"required", json::Value::array({"answer"})}})};
}

// The loop gets here only if the tool comes in through config.tools while add_finish_tool is off;
// the arguments then return as an ordinary tool result.
rt::awaitable<llm::Result<llm::ToolOutput>> FinishTool::execute(json::Value arguments) {
  co_return llm::ToolOutput{std::move(arguments), std::nullopt};
}

// result has no type, so any JSON value fits. run_agent_loop reads summary by this name, so the
// schema and that lookup must change together.
llm::ToolDefinition FinishWorkflowTool::definition() const {
  return {
      name_,
      "Call this tool to terminate the agent loop and return a final structured result. The "
      "`result` argument "
      "can be any JSON value (object, array, string, number, etc.); `summary` is an optional "
      "human-readable "
      "description of what was accomplished.",
      object_of(
          {{"type", "object"},
           {"properties",
            object_of(
                {{"result",
                  object_of({{"description", "The final structured result of the workflow."}})},
                 {"summary", object_of({{"type", "string"},
                                        {"description",
                                         "Optional human-readable summary of the result."}})}})},
           {"required", json::Value::array({"result"})}})};
}

rt::awaitable<llm::Result<llm::ToolOutput>> FinishWorkflowTool::execute(json::Value arguments) {
  co_return llm::ToolOutput{std::move(arguments), std::nullopt};
}

// Asks each tool for its definition anew on every lookup. When names clash, a configured tool wins
// over a built-in one, since the built-in ones are appended later.
ToolPtr find_tool_by_name(const std::vector<ToolPtr>& tools, const std::string& name) {
  for (const ToolPtr& t : tools) {
    if (t->definition().name == name) return t;
  }
  return nullptr;
}

namespace {

// The state of one run. run_agent_loop fills the first four members by position, so their order
// matters. definitions[i] belongs to tools[i], so whatever adds a tool must add its definition
// too. start is set on creation, so the timing covers every round.
struct Run {
  llm::CompletionModelPtr model;
  std::vector<llm::ChatMessage> conversation;
  AgentConfig config;
  EventSink on_event;
  std::vector<ToolPtr> tools;
  std::vector<llm::ToolDefinition> definitions;
  std::optional<llm::TokenUsage> total_usage;
  std::optional<double> total_cost;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  rt::awaitable<void> emit(AgentEvent e) const {
    if (on_event) co_await on_event(std::move(e));
  }

  void add_totals(const llm::CompletionResponse& r) {
    llm::add_usage_into_total(total_usage, r.usage);
    if (r.cost) total_cost = total_cost.value_or(0.0) + *r.cost;
  }

  llm::CompletionRequest request(bool with_tools) const {
    llm::AgentConfig settings{config.temperature, config.max_tokens};
    return llm::agent_iteration_request(
        conversation, settings, with_tools ? definitions : std::vector<llm::ToolDefinition>{});
  }

  AgentResult result(llm::CompletionResponse response, std::uint32_t iterations) const {
    return AgentResult{std::move(response), conversation, iterations,
                       total_usage,         total_cost,   llm::timing_since(start)};
  }

  /// The response of an ending call: the round's response with the call's content, metadata and
  /// reason.
  static llm::CompletionResponse exit_response(const llm::CompletionResponse& from,
                                               std::optional<std::string> content,
                                               std::string reason, json::Value metadata) {
    // tool_calls is not copied, so the caller does not see the ending call as one still to be run.
    llm::CompletionResponse r;
    r.content = std::move(content);
    r.finish_reason = std::move(reason);
    r.metadata = std::move(metadata);
    r.model = from.model;
    r.cost = from.cost;
    r.timing = from.timing;
    r.usage = from.usage;
    r.images = from.images;
    r.audio = from.audio;
    r.videos = from.videos;
    return r;
  }
};

// A non-object, a missing key and a non-string value all give nullopt: {"answer": 42} yields no
// string, and the finish branch then uses an empty one.
std::optional<std::string> string_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

rt::awaitable<llm::Result<llm::ToolOutput>> run_tool_call_with_permit(
    ToolPtr tool, json::Value arguments, std::shared_ptr<rt::Semaphore> permits) {
  // Stays empty when there is no bound. Otherwise it is held across execute, so the bound applies
  // to running tools, not to spawned tasks: with 2 permits and 5 calls, five tasks start and three
  // wait in acquire.
  rt::Permit permit;
  if (permits) permit = co_await permits->acquire();
  llm::Result<llm::ToolOutput> out = co_await tool->execute(std::move(arguments));
  permit.release();
  co_return out;
}

/// Every call of the round, at most `concurrency` at once (0: no bound); outcomes in call order.
rt::awaitable<std::vector<llm::Result<llm::ToolOutput>>> execute_round(
    std::vector<std::pair<ToolPtr, json::Value>> calls, std::uint64_t concurrency) {
  using Indexed = std::pair<std::size_t, llm::Result<llm::ToolOutput>>;
  std::shared_ptr<rt::Semaphore> permits;
  // A bound at or above the number of calls never makes one wait.
  if (concurrency > 0 && concurrency < calls.size())
    permits = std::make_shared<rt::Semaphore>(concurrency);
  // Tool calls run as children of the agent's task: what they do belongs to its span and run.
  rt::TaskSet<Indexed> runners;  // aborts whatever still runs if the run is dropped
  for (std::size_t i = 0; i < calls.size(); ++i) {
    runners.spawn_child([](std::size_t i, ToolPtr t, json::Value a,
                           std::shared_ptr<rt::Semaphore> p) -> rt::awaitable<Indexed> {
      llm::Result<llm::ToolOutput> out =
          co_await run_tool_call_with_permit(std::move(t), std::move(a), std::move(p));
      co_return Indexed{i, std::move(out)};
    }(i, std::move(calls[i].first), std::move(calls[i].second), permits));
  }
  std::vector<std::optional<llm::Result<llm::ToolOutput>>> slots(calls.size());
  // Tasks are joined as they finish, and the index puts each outcome back in its place. An error
  // of the task itself, such as an exception, is rethrown, while an error the tool returned is
  // kept as its outcome. The loop ends once all are joined, so each slot is filled before it is
  // dereferenced below.
  while (auto joined = co_await runners.join_next()) {
    if (!joined->has_value()) joined->error().rethrow();
    auto& [i, outcome] = **joined;
    slots[i] = std::move(outcome);
  }
  std::vector<llm::Result<llm::ToolOutput>> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  co_return out;
}

}  // namespace

rt::awaitable<llm::Result<AgentResult>> run_agent_loop(llm::CompletionModelPtr model,
                                                       std::vector<llm::ChatMessage> messages,
                                                       AgentConfig config, EventSink on_event) {
  Run run{std::move(model), std::move(messages), std::move(config), std::move(on_event)};
  if (run.config.system_prompt) {
    run.conversation.insert(run.conversation.begin(),
                            llm::ChatMessage{llm::Role::System, *run.config.system_prompt});
  }
  run.tools = run.config.tools;
  for (const ToolPtr& t : run.tools) run.definitions.push_back(t->definition());
  if (run.config.add_finish_tool) {
    run.tools.push_back(std::make_shared<FinishTool>());
    run.definitions.push_back(run.tools.back()->definition());
  }
  if (!run.config.no_finish_tool) {
    std::string name = run.config.finish_tool_name.value_or(kFinishWorkflowToolName);
    // A configured tool of this name takes the place of the built-in one, and then ends the loop
    // only if its own is_exit() says so.
    if (!find_tool_by_name(run.tools, name)) {
      run.tools.push_back(std::make_shared<FinishWorkflowTool>(std::move(name)));
      run.definitions.push_back(run.tools.back()->definition());
    }
  }

  // The count starts at 0 and rises after a full round of tools, so an answer without tools on the
  // first request reports 0 iterations. With max_iterations 0 the loop is skipped and only the
  // request at the end is made.
  for (std::uint32_t iteration = 0; iteration < run.config.max_iterations; ++iteration) {
    llm::Result<llm::CompletionResponse> answered = co_await run.model->complete(run.request(true));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    llm::CompletionResponse response = std::move(*answered);
    run.add_totals(response);

    if (response.tool_calls.empty()) {
      AgentEvent done = event::IterationComplete{iteration, false};
      co_await run.emit(std::move(done));
      co_return run.result(std::move(response), iteration);
    }

    // Comes before the exit tools and before anything is appended or emitted: the round's other
    // calls are dropped, and neither an event nor an assistant message records it.
    if (run.config.add_finish_tool) {
      for (const llm::ToolCall& call : response.tool_calls) {
        if (call.name != kFinishToolName) continue;
        std::string answer = string_member(call.arguments, "answer").value_or("");
        co_return run.result(
            Run::exit_response(response, std::move(answer), "finish_tool", response.metadata),
            iteration);
      }
    }

    // Must precede the tool results, which refer to its calls by id.
    llm::ChatMessage assistant{llm::Role::Assistant, response.content.value_or("")};
    assistant.tool_calls = response.tool_calls;
    run.conversation.push_back(std::move(assistant));

    // The whole round is searched before any tool runs, so for a search call followed by
    // finish_workflow the search never starts. An unknown name is passed over here, so an ending
    // call wins over the error below.
    for (const llm::ToolCall& call : response.tool_calls) {
      ToolPtr tool = find_tool_by_name(run.tools, call.name);
      if (!tool || !tool->is_exit()) continue;
      AgentEvent called = event::ToolCalled{iteration, call};
      co_await run.emit(std::move(called));
      AgentEvent result = event::ToolResult{iteration, call.name, call.arguments};
      co_await run.emit(std::move(result));
      AgentEvent done = event::IterationComplete{iteration, true};
      co_await run.emit(std::move(done));
      co_return run.result(Run::exit_response(response, string_member(call.arguments, "summary"),
                                              "exit_tool", call.arguments),
                           iteration);
    }

    // Every name is resolved before the first event or execution, so an unknown tool fails the
    // round without side effects.
    std::vector<std::pair<ToolPtr, json::Value>> calls;
    calls.reserve(response.tool_calls.size());
    for (const llm::ToolCall& call : response.tool_calls) {
      ToolPtr tool = find_tool_by_name(run.tools, call.name);
      if (!tool) co_return std::unexpected(llm::VornexError::tool("unknown tool: " + call.name));
      calls.emplace_back(std::move(tool), call.arguments);
    }
    for (const llm::ToolCall& call : response.tool_calls) {
      AgentEvent called = event::ToolCalled{iteration, call};
      co_await run.emit(std::move(called));
    }

    std::vector<llm::Result<llm::ToolOutput>> outcomes =
        co_await execute_round(std::move(calls), run.config.tool_concurrency);
    // All calls have finished by now. The first failure in call order ends the run, after the
    // results before it were reported. The event takes its copy of data before the outcome is
    // moved into the conversation.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i]) co_return std::unexpected(std::move(outcomes[i].error()));
      const llm::ToolCall& call = response.tool_calls[i];
      AgentEvent result = event::ToolResult{iteration, call.name, outcomes[i]->data};
      co_await run.emit(std::move(result));
      run.conversation.push_back(
          llm::new_tool_result_message(call.id, call.name, std::move(*outcomes[i])));
    }
    AgentEvent done = event::IterationComplete{iteration, true};
    co_await run.emit(std::move(done));
  }

  // Reached when every round used tools. No definitions are sent, and any tool calls in the reply
  // are not run. With max_iterations 10 a run thus makes at most 11 requests, and this one counts
  // in the totals but emits no event.
  llm::Result<llm::CompletionResponse> last = co_await run.model->complete(run.request(false));
  if (!last) co_return std::unexpected(std::move(last.error()));
  run.add_totals(*last);
  llm::CompletionResponse response = std::move(*last);
  co_return run.result(std::move(response), run.config.max_iterations);
}

}  // namespace vornex::agent
