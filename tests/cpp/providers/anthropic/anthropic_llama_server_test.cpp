// The Anthropic provider against llama.cpp's own llama-server, which also speaks the Messages
// format: a completion, a stream, and a tool call whose input arrives in fragments.
#include <gtest/gtest.h>

#include "llama_server.h"
#include "providers/anthropic/provider.h"
#include "support/run.h"

namespace vornex::providers {
namespace {

using testing::kTinyChatAnswer;
using testing::LlamaServer;

// Tests reach the server through the static members, so no instance is needed. Two failures leave
// different traces: without a model directory chat stays null, while a server that did not start
// leaves chat set but not ok(), with its reason copied to problem. REQUIRE_SERVER checks for both.
class Server : public ::testing::Environment {
 public:
  static inline LlamaServer* chat = nullptr;
  static inline std::string problem;

  void SetUp() override {
    const std::string dir = LlamaServer::model_dir(&problem);
    if (dir.empty()) return;
    chat = LlamaServer::start_tiny_chat(dir);
    if (!chat->ok()) problem = chat->problem();
  }
  // Deleting a null chat does nothing, so this also holds when SetUp returned early.
  void TearDown() override { delete chat; }
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so a helper function would
// return only from itself and the test would go on to use a null chat.
#define REQUIRE_SERVER() \
  if (Server::chat == nullptr || !Server::chat->ok()) GTEST_SKIP() << Server::problem

// Reads Server::chat without a check, so a test calls REQUIRE_SERVER first.
std::shared_ptr<AnthropicProvider> provider() {
  // llama-server takes no key: an empty key sends none.
  return AnthropicProvider::create({"", "tiny", Server::chat->base_url()}).value();
}

// Both kinds of request ask the same question; the tool list alone decides whether a text answer
// or a tool call is expected.
llm::CompletionRequest weather_request(bool with_tool) {
  llm::ChatMessage m;
  m.role = llm::Role::User;
  m.content = std::string("What is the weather in Oslo?");
  llm::CompletionRequest request({m});
  request.max_tokens = 64;
  if (with_tool) {
    request.tools.push_back(
        {"get_weather", "The weather in a city",
         json::Value::parse(
             R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")});
  }
  return request;
}

TEST(AnthropicLlamaServer, Completion) {
  REQUIRE_SERVER();
  auto response = testing::complete(*provider(), weather_request(false));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, kTinyChatAnswer);
  EXPECT_EQ(response->finish_reason, "end_turn");
  ASSERT_TRUE(response->usage);
  EXPECT_GT(response->usage->prompt_tokens, 0u);
  EXPECT_EQ(response->usage->total_tokens,
            response->usage->prompt_tokens + response->usage->completion_tokens);
}

TEST(AnthropicLlamaServer, CompletionWithATool) {
  REQUIRE_SERVER();
  auto response = testing::complete(*provider(), weather_request(true));
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->tool_calls[0].name, "get_weather");
  // Compared as a JSON value, so the spacing the model puts in its arguments does not matter.
  EXPECT_EQ(response->tool_calls[0].arguments, (json::Value{{"city", "Oslo"}}));
  EXPECT_FALSE(response->tool_calls[0].id.empty());
  EXPECT_EQ(response->finish_reason, "tool_use");
}

TEST(AnthropicLlamaServer, StreamOfText) {
  REQUIRE_SERVER();
  auto items = testing::stream_all(*provider(), weather_request(false));
  ASSERT_TRUE(items) << items.error().message();
  std::string text;
  std::vector<std::string> finishes;
  // The pieces are joined before the comparison, so the test does not depend on how the server
  // cuts the text. A failed item ends the test at once, before it is dereferenced.
  for (const auto& item : *items) {
    ASSERT_TRUE(item) << item.error().message();
    if (item->delta) text += *item->delta;
    if (item->finish_reason) finishes.push_back(*item->finish_reason);
  }
  EXPECT_EQ(text, kTinyChatAnswer);
  // Collecting the reasons in a vector also catches a second finish item, which a single variable
  // would overwrite.
  EXPECT_EQ(finishes, std::vector<std::string>{"end_turn"});
  // The finish chunk carries the counts of message_start and the last message_delta.
  const auto& usage = items->back()->usage;
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->prompt_tokens, 0u);
  EXPECT_EQ(usage->completion_tokens, 5u);  // four answer tokens and the end token
  EXPECT_EQ(usage->total_tokens, usage->prompt_tokens + usage->completion_tokens);
}

TEST(AnthropicLlamaServer, StreamWithAToolCall) {
  REQUIRE_SERVER();
  auto items = testing::stream_all(*provider(), weather_request(true));
  ASSERT_TRUE(items) << items.error().message();
  std::vector<llm::ToolCall> calls;
  std::vector<std::string> finishes;
  for (const auto& item : *items) {
    ASSERT_TRUE(item) << item.error().message();
    for (const auto& call : item->tool_calls) calls.push_back(call);
    if (item->finish_reason) finishes.push_back(*item->finish_reason);
  }
  // However many fragments the input came in, the provider hands out one call with the complete
  // arguments.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "get_weather");
  EXPECT_EQ(calls[0].arguments, (json::Value{{"city", "Oslo"}}));
  // The service's own reason, with no made-up end_turn after it.
  EXPECT_EQ(finishes, std::vector<std::string>{"tool_use"});
}

}  // namespace
}  // namespace vornex::providers

// The environment must be registered before RUN_ALL_TESTS, which runs SetUp before the first test
// and TearDown after the last. GoogleTest takes ownership of the pointer, so it is not deleted
// here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vornex::providers::Server);
  return RUN_ALL_TESTS();
}
