// The agent loop over a scripted model: rounds, ending tools, the round limit, failures and events.
#include "agent/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "llm/scripted_model.h"

namespace vornex::agent {
namespace {

using namespace std::chrono_literals;
using llm::CompletionResponse;
using llm::ScriptedCompletionModel;
using llm::ToolCall;

/// Answers {"echo": arguments} after `delay`; fails when `fail` is set. Records what ran.
class EchoTool final : public Tool {
 public:
  EchoTool(std::string name, rt::Duration delay = {}, bool fail = false, bool exit = false)
      : name_(std::move(name)), delay_(delay), fail_(fail), exit_(exit) {}
  llm::ToolDefinition definition() const override {
    return {name_, "echoes", json::Value::object()};
  }
  bool is_exit() const override { return exit_; }
  rt::awaitable<llm::Result<llm::ToolOutput>> execute(json::Value arguments) override {
    const std::size_t now = ++in_flight_;
    std::size_t seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    ++runs;
    if (delay_ > rt::Duration{}) co_await rt::sleep_for(delay_);
    --in_flight_;
    if (fail_) co_return std::unexpected(llm::VornexError::tool(name_ + " broke"));
    json::Value data = json::Value::object();
    data["echo"] = std::move(arguments);
    co_return llm::ToolOutput{std::move(data), std::nullopt};
  }
  std::atomic<int> runs{0};
  std::size_t max_in_flight() const { return max_in_flight_; }

 private:
  std::string name_;
  rt::Duration delay_;
  bool fail_;
  bool exit_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
};

ToolCall call(std::string id, std::string name, json::Value args = json::Value::object()) {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

CompletionResponse calls(std::vector<ToolCall> tool_calls,
                         std::optional<std::uint32_t> prompt = std::nullopt,
                         std::optional<double> cost = std::nullopt) {
  CompletionResponse r;
  r.model = "m";
  r.tool_calls = std::move(tool_calls);
  if (prompt) {
    r.usage = llm::TokenUsage{};
    r.usage->prompt_tokens = *prompt;
  }
  r.cost = cost;
  return r;
}

CompletionResponse text(std::string content) {
  CompletionResponse r;
  r.model = "m";
  r.content = std::move(content);
  return r;
}

std::vector<llm::ChatMessage> ask(std::string q) {
  return {llm::ChatMessage{llm::Role::User, std::move(q)}};
}

/// One line per event: "called:<id>@i", "result:<name>@i", "done:<had>@i".
struct Events {
  std::vector<std::string> lines;
  EventSink sink() {
    return [this](AgentEvent e) -> rt::awaitable<void> {
      std::visit(
          [&](auto& ev) {
            using E = std::decay_t<decltype(ev)>;
            const std::string at = "@" + std::to_string(ev.iteration);
            if constexpr (std::is_same_v<E, event::ToolCalled>)
              lines.push_back("called:" + ev.tool_call.id + at);
            else if constexpr (std::is_same_v<E, event::ToolResult>)
              lines.push_back("result:" + ev.tool_name + at);
            else
              lines.push_back(std::string("done:") + (ev.had_tool_calls ? "1" : "0") + at);
          },
          e);
      co_return;
    };
  }
};

llm::Result<AgentResult> run(std::shared_ptr<ScriptedCompletionModel> model, AgentConfig config,
                             Events* events = nullptr,
                             std::vector<llm::ChatMessage> messages = ask("q")) {
  return rt::block_on(run_agent_loop(model, std::move(messages), std::move(config),
                                     events ? events->sink() : EventSink{}));
}

std::vector<std::string> tool_names(const llm::CompletionRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tools) out.push_back(t.name);
  return out;
}

TEST(AgentLoop, AnswerAtOnceKeepsTheConversationAndOffersTheEndingTool) {
  auto model = ScriptedCompletionModel::create("m");
  model->push_response(text("done"));
  AgentConfig config;
  config.system_prompt = "be brief";
  config.tools = {std::make_shared<EchoTool>("echo")};
  Events events;
  std::vector<llm::ChatMessage> messages = {llm::ChatMessage{llm::Role::System, "caller"},
                                            llm::ChatMessage{llm::Role::User, "q"}};
  auto r = run(model, config, &events, messages);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->response.content, "done");
  EXPECT_EQ(r->iterations, 0u);
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(std::get<std::string>(r->messages[0].content), "be brief");
  EXPECT_EQ(std::get<std::string>(r->messages[1].content), "caller");
  EXPECT_EQ(events.lines, std::vector<std::string>{"done:0@0"});
  EXPECT_EQ(tool_names(model->requests().at(0)),
            (std::vector<std::string>{"echo", "finish_workflow"}));
}

TEST(AgentLoop, ToolRoundsFeedResultsBackInCallOrder) {
  auto model = ScriptedCompletionModel::create("m");
  // The second call finishes first; results still follow call order.
  model->push_response(calls({call("c1", "slow", 1), call("c2", "fast", 2)},
                             std::numeric_limits<std::uint32_t>::max() - 1, 0.5));
  model->push_response(calls({}, 5, 0.25));
  auto slow = std::make_shared<EchoTool>("slow", 20ms);
  auto fast = std::make_shared<EchoTool>("fast");
  AgentConfig config;
  config.tools = {slow, fast};
  Events events;
  rt::VirtualTime vt;
  auto r = run(model, config, &events);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(events.lines, (std::vector<std::string>{"called:c1@0", "called:c2@0", "result:slow@0",
                                                    "result:fast@0", "done:1@0", "done:0@1"}));
  ASSERT_EQ(r->messages.size(), 4u);  // question, assistant with calls, two tool messages
  EXPECT_EQ(r->messages[1].role, llm::Role::Assistant);
  EXPECT_EQ(std::get<std::string>(r->messages[1].content), "");  // no content: empty text
  EXPECT_EQ(r->messages[1].tool_calls.size(), 2u);
  EXPECT_EQ(r->messages[2].tool_call_id, "c1");
  EXPECT_EQ(r->messages[3].tool_call_id, "c2");
  EXPECT_EQ(r->total_usage->prompt_tokens, std::numeric_limits<std::uint32_t>::max());  // saturates
  EXPECT_EQ(r->total_cost, 0.75);
  // The second request saw the whole conversation so far.
  EXPECT_EQ(model->requests().at(1).messages.size(), 4u);
}

TEST(AgentLoop, TheRunWaitsForAnAsynchronousSink) {
  auto model = ScriptedCompletionModel::create("m");
  model->push_response(calls({call("c1", "t"), call("c2", "t")}));
  model->push_response(text("done"));
  AgentConfig config;
  config.tools = {std::make_shared<EchoTool>("t")};
  std::vector<std::string> lines;
  auto sink = [&lines](AgentEvent e) -> rt::awaitable<void> {
    const std::string kind = std::to_string(e.index());
    lines.push_back("begin:" + kind);
    co_await rt::sleep_for(5ms);  // the next event must not start meanwhile
    lines.push_back("end:" + kind);
  };
  rt::VirtualTime vt;
  auto r = rt::block_on(run_agent_loop(model, ask("q"), std::move(config), sink));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"begin:0", "end:0", "begin:0", "end:0", "begin:1", "end:1",
                                      "begin:1", "end:1", "begin:2", "end:2", "begin:2", "end:2"}));
}

TEST(AgentLoop, EndingCallReturnsItsSummaryAndRunsNothing) {
  auto model = ScriptedCompletionModel::create("m");
  json::Value args = json::Value::object();
  args["result"] = json::Value::array({1, 2});
  args["summary"] = "all done";
  auto echo = std::make_shared<EchoTool>("echo");
  model->push_response(
      calls({call("c1", "echo"), call("c2", "nope"), call("c3", "finish_workflow", args)}));
  AgentConfig config;
  config.tools = {echo};
  Events events;
  auto r = run(model, config, &events);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(echo->runs, 0);
  EXPECT_EQ(r->response.content, "all done");
  EXPECT_EQ(r->response.finish_reason, "exit_tool");
  EXPECT_EQ(r->response.metadata, args);
  EXPECT_TRUE(r->response.tool_calls.empty());
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_EQ(r->messages.size(), 2u);  // ends with the assistant message holding the call
  EXPECT_EQ(events.lines,
            (std::vector<std::string>{"called:c3@0", "result:finish_workflow@0", "done:1@0"}));

  // Arguments without a string summary give no content.
  auto bare = ScriptedCompletionModel::create("m");
  bare->push_response(calls({call("c1", "done", "just text")}));
  AgentConfig named;
  named.finish_tool_name = "done";
  auto plain = run(bare, named);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->response.content);
  EXPECT_EQ(plain->response.metadata, json::Value("just text"));
}

TEST(AgentLoop, FinishToolAnswerWinsOverTheEndingTool) {
  auto model = ScriptedCompletionModel::create("m");
  json::Value forty_two = json::Value::object();
  forty_two["answer"] = 42;
  model->push_response(calls({call("c1", "finish_workflow"), call("c2", "finish", forty_two)}));
  AgentConfig config;
  config.add_finish_tool = true;
  Events events;
  auto r = run(model, config, &events);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.content, "");  // present but empty: the answer was not a string
  EXPECT_EQ(r->response.finish_reason, "finish_tool");
  EXPECT_EQ(r->messages.size(), 1u);
  EXPECT_TRUE(events.lines.empty());
  EXPECT_EQ(tool_names(model->requests().at(0)),
            (std::vector<std::string>{"finish", "finish_workflow"}));
}

TEST(AgentLoop, RoundLimitEndsWithARequestWithoutTools) {
  for (std::uint32_t limit : {0u, 2u}) {
    auto model = ScriptedCompletionModel::create("m");
    auto echo = std::make_shared<EchoTool>("echo");
    for (std::uint32_t i = 0; i < limit; ++i)
      model->push_response(calls({call("c" + std::to_string(i), "echo")}));
    model->push_response(calls({call("late", "echo")}));
    AgentConfig config;
    config.tools = {echo};
    config.max_iterations = limit;
    Events events;
    auto r = run(model, config, &events);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->iterations, limit);
    EXPECT_EQ(echo->runs, static_cast<int>(limit));  // the late call is neither run nor appended
    EXPECT_TRUE(model->requests().back().tools.empty());
    EXPECT_EQ(r->messages.size(), 1 + 2 * limit);
    if (limit == 0)
      EXPECT_TRUE(events.lines.empty());
    else
      EXPECT_EQ(events.lines.back(), "done:1@1");
  }
}

TEST(AgentLoop, UnknownToolFailsBeforeAnyToolRuns) {
  auto model = ScriptedCompletionModel::create("m");
  auto echo = std::make_shared<EchoTool>("echo");
  model->push_response(
      calls({call("c1", "echo"), call("c2", "finish")}));  // "finish" unknown without the flag
  AgentConfig config;
  config.tools = {echo};
  Events events;
  auto r = run(model, config, &events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool error: unknown tool: finish");
  EXPECT_EQ(echo->runs, 0);
  EXPECT_TRUE(events.lines.empty());
}

TEST(AgentLoop, FailingToolEndsTheRunAfterTheRoundCompletes) {
  auto model = ScriptedCompletionModel::create("m");
  auto ok = std::make_shared<EchoTool>("ok");
  auto bad1 = std::make_shared<EchoTool>("bad1", 10ms, true);
  auto bad2 = std::make_shared<EchoTool>("bad2", rt::Duration{}, true);
  auto late = std::make_shared<EchoTool>("late", 30ms);
  model->push_response(
      calls({call("c1", "ok"), call("c2", "bad1"), call("c3", "bad2"), call("c4", "late")}));
  AgentConfig config;
  config.tools = {ok, bad1, bad2, late};
  Events events;
  rt::VirtualTime vt;
  auto r = run(model, config, &events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tool error: bad1 broke");  // the first failure in call order
  EXPECT_EQ(late->runs, 1);
  EXPECT_EQ(events.lines.back(), "result:ok@0");
}

TEST(AgentLoop, ToolConcurrencyBoundsARound) {
  for (std::uint64_t limit : {1u, 2u, 0u}) {
    auto model = ScriptedCompletionModel::create("m");
    auto echo = std::make_shared<EchoTool>("echo", 10ms);
    std::vector<ToolCall> four;
    for (int i = 0; i < 4; ++i) four.push_back(call("c" + std::to_string(i), "echo"));
    model->push_response(calls(four));
    model->push_response(text("ok"));
    AgentConfig config;
    config.tools = {echo, std::make_shared<EchoTool>("echo")};  // duplicates: the first serves
    config.tool_concurrency = limit;
    rt::VirtualTime vt;
    auto r = run(model, config);
    ASSERT_TRUE(r);
    EXPECT_EQ(echo->max_in_flight(), limit == 0 ? 4u : limit);
    EXPECT_EQ(echo->runs, 4);
  }
}

TEST(AgentLoop, ModelErrorEndsTheRun) {
  auto model = ScriptedCompletionModel::create("m");
  model->push_error(llm::VornexError::auth("no key"));
  auto r = run(model, AgentConfig{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no key"), std::string::npos);
}

TEST(FinishTools, DefinitionsDifferOnlyInName) {
  llm::ToolDefinition standard = FinishWorkflowTool().definition();
  llm::ToolDefinition done = FinishWorkflowTool("done").definition();
  EXPECT_EQ(standard.name, "finish_workflow");
  done.name = standard.name;
  EXPECT_EQ(done, standard);
  EXPECT_EQ(FinishTool().definition().parameters["required"], json::Value::array({"answer"}));
  EXPECT_FALSE(FinishTool().is_exit());
  EXPECT_TRUE(FinishWorkflowTool().is_exit());
}

}  // namespace
}  // namespace vornex::agent
