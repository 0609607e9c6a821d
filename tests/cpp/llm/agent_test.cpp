// Iteration requests, usage totals and timing of the agent loop.
#include "llm/agent.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

TEST(AgentIterationRequest, CopiesConversationSettingsAndTools) {
  std::vector<ChatMessage> conversation = {
      {Role::System, std::string("be brief")},
      {Role::User, std::string("hi")},
      {Role::Assistant, std::string("hello")},
  };
  std::vector<ToolDefinition> tools = {{"search", "web search", {{"type", "object"}}}};
  // This config sets only the temperature and the bare one below sets only the token limit, so a
  // swapped or defaulted field fails one of the two halves.
  AgentConfig config{0.2f, std::nullopt};
  CompletionRequest request = agent_iteration_request(conversation, config, tools);
  EXPECT_EQ(request.messages, conversation);
  EXPECT_EQ(request.temperature, 0.2f);
  EXPECT_EQ(request.max_tokens, std::nullopt);
  // An agent with tools must offer them to the model on every iteration.
  EXPECT_EQ(request.tools, tools);
  // These fields have no counterpart in the inputs and must stay unset. The optionals are tested
  // for presence, so even a zero or empty value filled in by mistake would fail.
  EXPECT_FALSE(request.top_p || request.response_format || request.model || request.modalities ||
               request.image_config || request.audio_config);

  CompletionRequest bare = agent_iteration_request(conversation, AgentConfig{std::nullopt, 64}, {});
  EXPECT_TRUE(bare.tools.empty());
  EXPECT_EQ(bare.max_tokens, 64u);
  EXPECT_EQ(bare.temperature, std::nullopt);
}

TEST(AddUsageIntoTotal, StartsCopiesAndSaturates) {
  std::optional<TokenUsage> total;
  // Adding no usage to no total leaves the total empty, so "nothing reported" stays distinct from
  // a reported zero.
  add_usage_into_total(total, std::nullopt);
  EXPECT_EQ(total, std::nullopt);

  TokenUsage u;
  u.prompt_tokens = 10;
  // The first reported usage becomes the total unchanged; the second is added to it, giving 10 +
  // 10 = 20.
  add_usage_into_total(total, u);
  EXPECT_EQ(total, u);
  add_usage_into_total(total, u);
  EXPECT_EQ(total->prompt_tokens, 20u);

  std::optional<TokenUsage> big = TokenUsage{};
  big->completion_tokens = 4294967290u;
  TokenUsage ten;
  ten.completion_tokens = 10;
  // 4294967290 + 10 would pass the 32-bit maximum and wrap round to 4; the sum must stop at
  // 4294967295 instead.
  add_usage_into_total(big, ten);
  EXPECT_EQ(big->completion_tokens, 4294967295u);
}

TEST(TimingSince, WholeMillisecondsOnTheMonotonicClock) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  EXPECT_EQ(timing_between(start, start + milliseconds(1500)),
            (RequestTiming{std::nullopt, std::nullopt, 1500}));
  // Part of a millisecond is cut off, not rounded up: 999 microseconds count as 0.
  EXPECT_EQ(timing_between(start, start + microseconds(999)).total_ms, 0u);
  // An end before the start gives 0; a negative difference must not turn into a huge unsigned
  // count.
  EXPECT_EQ(timing_between(start, start - seconds(1)).total_ms, 0u);
  // Only presence is checked, since the elapsed time differs from run to run. Queue and execution
  // times stay empty because two clock readings cannot tell them apart.
  const RequestTiming now = timing_since(start);
  EXPECT_TRUE(now.total_ms.has_value());
  EXPECT_FALSE(now.queue_ms || now.execution_ms);
}

}  // namespace
}  // namespace vornex::llm
