// The providers against llama.cpp's own llama-server: a completion, a stream, a tool call round
// trip, embeddings, and an oversized request. One server of each kind serves the whole run.
#include "llama_server.h"

#include <gtest/gtest.h>

#include "providers/common/http_helpers.h"
#include "providers/openai/compat_provider.h"
#include "providers/openai/embeddings.h"
#include "providers/openai/openai_provider.h"
#include "support/run.h"

namespace vornex::providers::openai {
namespace {

using testing::complete;
using testing::kTinyChatAnswer;
using testing::LlamaServer;
using testing::stream_all;

// Runs the providers against two live llama-server processes, one for chat and one for embeddings.
// main registers this environment, SetUp starts both servers before the first test, and the tests
// reach them through the static pointers. A test begins with REQUIRE_SERVERS, which skips it with
// the recorded problem when a server is not there. The small helpers below build the provider, the
// messages and the tool request that the tests share.
class Servers : public ::testing::Environment {
 public:
  static inline LlamaServer* chat = nullptr;
  static inline LlamaServer* embed = nullptr;
  static inline std::string problem;

  void SetUp() override {
    const std::string dir = LlamaServer::model_dir(&problem);
    // Both pointers stay null here, and `problem` already holds the reason.
    if (dir.empty()) return;
    chat = LlamaServer::start_tiny_chat(dir);
    embed = new LlamaServer(dir + "/tiny-embed.gguf", {"--embeddings", "--pooling", "mean"});
    if (!chat->ok()) problem = chat->problem();
    // If both servers fail, this text replaces the one from the chat server.
    if (!embed->ok()) problem = embed->problem();
  }
  void TearDown() override {
    // Deleting stops each server and waits for it. After an early return from SetUp the pointers
    // are null, and delete does nothing.
    delete chat;
    delete embed;
  }
};

// GTEST_SKIP returns from the function it stands in, so this must be used in the test body itself
// and not in a helper. Testing `chat` for null is enough to protect `embed`, as SetUp sets both or
// neither.
#define REQUIRE_SERVERS()                                                        \
  if (Servers::chat == nullptr || !Servers::chat->ok() || !Servers::embed->ok()) \
  GTEST_SKIP() << Servers::problem

// Reads the chat server's address, so it may be called only after REQUIRE_SERVERS.
std::shared_ptr<OpenAiCompatProvider> compat() {
  OpenAiCompatConfig config;
  config.provider_name = "llama-server";
  config.base_url = Servers::chat->base_url();
  config.default_model = "tiny";
  return OpenAiCompatProvider::create(config, build_http_client()).value();
}

llm::ChatMessage message(llm::Role role, std::string text) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

llm::CompletionRequest with_weather_tool(std::vector<llm::ChatMessage> messages) {
  llm::CompletionRequest request(std::move(messages));
  request.tools.push_back(
      {"get_weather", "The weather in a city",
       json::Value::parse(
           R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")});
  return request;
}

TEST(LlamaServer, CompletionInBothDialects) {
  REQUIRE_SERVERS();
  auto openai = OpenAiProvider::create({"", std::nullopt, Servers::chat->base_url()}).value();
  // The loop below works with raw pointers, so `keep` and `openai` must hold the providers until
  // it ends.
  auto keep = compat();
  for (auto [model, name] :
       {std::pair<llm::CompletionModel*, const char*>{keep.get(), "compat"},
        std::pair<llm::CompletionModel*, const char*>{openai.get(), "openai"}}) {
    llm::CompletionRequest request({message(llm::Role::User, "hello")});
    request.max_tokens = 64;
    auto response = complete(*model, request);
    ASSERT_TRUE(response) << name << ": " << response.error().message();
    // No tool is offered in this request, so the tool-call markup in the answer comes back as
    // plain text.
    EXPECT_EQ(response->content, kTinyChatAnswer) << name;
    EXPECT_EQ(response->finish_reason, "stop") << name;
    ASSERT_TRUE(response->usage) << name;
    EXPECT_GT(response->usage->prompt_tokens, 0u);
    EXPECT_EQ(response->usage->completion_tokens, 5u);  // four answer tokens and the end token
    EXPECT_EQ(response->usage->total_tokens,
              response->usage->prompt_tokens + response->usage->completion_tokens);

    // The full answer takes 5 tokens, so a limit of 2 cuts it and the reason changes from "stop"
    // to "length".
    request.max_tokens = 2;
    auto cut = complete(*model, request);
    ASSERT_TRUE(cut) << name << ": " << cut.error().message();
    EXPECT_EQ(cut->finish_reason, "length") << name;
    EXPECT_EQ(cut->usage->completion_tokens, 2u);
  }
}

TEST(LlamaServer, StreamEndsWithTheServersFinishReason) {
  REQUIRE_SERVERS();
  auto provider = compat();
  auto items = stream_all(*provider, llm::CompletionRequest({message(llm::Role::User, "hello")}));
  ASSERT_TRUE(items) << items.error().message();
  // At least two pieces of text and the finish chunk: fewer would mean that the answer was not
  // really streamed.
  ASSERT_GE(items->size(), 3u);
  std::string text;
  for (const auto& item : *items) {
    ASSERT_TRUE(item) << item.error().message();
    // A chunk may have no text, as the one with the finish reason can.
    if (item->delta) text += *item->delta;
  }
  EXPECT_EQ(text, kTinyChatAnswer);
  EXPECT_EQ(items->back()->finish_reason, "stop");
  // This server counts a stream only when the body asks for it, and the body asks for nothing
  // beyond the stream itself: no chunk carries counts, and the stream still ends normally.
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Only the last chunk may carry the reason.
    if (i + 1 < items->size()) EXPECT_FALSE((*items)[i]->finish_reason);
    EXPECT_FALSE((*items)[i]->usage);
  }

  llm::CompletionRequest cut({message(llm::Role::User, "hello")});
  // One token of the five, so the limit ends the stream early.
  cut.max_tokens = 1;
  auto short_items = stream_all(*provider, cut);
  ASSERT_TRUE(short_items);
  ASSERT_FALSE(short_items->empty());
  EXPECT_EQ(short_items->back()->finish_reason, "length");
  EXPECT_FALSE(short_items->back()->usage);
}

TEST(LlamaServer, ToolCallRoundTrip) {
  REQUIRE_SERVERS();
  auto provider = compat();
  std::vector<llm::ChatMessage> conversation = {message(llm::Role::User, "Weather in Oslo?")};
  auto first = complete(*provider, with_weather_tool(conversation));
  ASSERT_TRUE(first) << first.error().message();
  // The model gives its usual answer, but as the request offers a tool, the markup now arrives as
  // a structured call.
  EXPECT_EQ(first->finish_reason, "tool_calls");
  ASSERT_EQ(first->tool_calls.size(), 1u);
  const llm::ToolCall call = first->tool_calls[0];
  EXPECT_EQ(call.name, "get_weather");
  EXPECT_EQ(call.arguments, (json::Value{{"city", "Oslo"}}));
  EXPECT_FALSE(call.id.empty());

  // The same call streamed arrives whole, with the finish reason.
  auto streamed = stream_all(*provider, with_weather_tool(conversation));
  ASSERT_TRUE(streamed) << streamed.error().message();
  // Calls are gathered from all chunks, so one that was split or sent twice would show up in the
  // count.
  std::vector<llm::ToolCall> calls;
  for (const auto& item : *streamed) {
    ASSERT_TRUE(item) << item.error().message();
    calls.insert(calls.end(), item->tool_calls.begin(), item->tool_calls.end());
  }
  ASSERT_EQ(calls.size(), 1u);
  // Arguments are compared as parsed JSON. The ids of the two replies are not compared.
  EXPECT_EQ(calls[0].arguments, call.arguments);
  EXPECT_EQ(streamed->back()->finish_reason, "tool_calls");

  // The follow-up: the assistant's call and the tool's result go back to the server.
  llm::ChatMessage assistant = message(llm::Role::Assistant, "");
  assistant.tool_calls.push_back(call);
  conversation.push_back(assistant);
  llm::ChatMessage result = message(llm::Role::Tool, "");
  // The id ties this result to the call in the assistant message, so both must carry the same one.
  result.tool_call_id = call.id;
  result.tool_result = llm::ToolOutput{json::Value{{"temperature_c", 7}}, std::nullopt};
  conversation.push_back(result);
  auto second = complete(*provider, with_weather_tool(conversation));
  ASSERT_TRUE(second) << second.error().message();
  // The second prompt repeats the first and adds the call and its result, so it must be longer.
  // This shows that the added messages reached the server.
  EXPECT_GT(second->usage->prompt_tokens, first->usage->prompt_tokens);
}

TEST(LlamaServer, Embeddings) {
  REQUIRE_SERVERS();
  OpenAiCompatConfig config;
  config.provider_name = "llama-server";
  config.base_url = Servers::embed->base_url();
  auto model = std::make_shared<OaiEmbeddingModel>(config, "tiny-embed", build_http_client());
  auto response = testing::embed(*model, {"a", "bb", "ccc"});
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->embeddings.size(), 3u);
  // Each input gets one vector of the same width, whatever its length, and dimensions() below must
  // agree with it.
  for (const auto& v : response->embeddings) EXPECT_EQ(v.size(), 64u);
  // Guards against a server or a mapping that returns one vector for every input.
  EXPECT_NE(response->embeddings[0], response->embeddings[2]);
  EXPECT_EQ(model->dimensions(), 64u);
  ASSERT_TRUE(response->usage);
  EXPECT_GT(response->usage->prompt_tokens, 0u);
}

TEST(LlamaServer, OversizedRequestIsAProviderHttpError) {
  REQUIRE_SERVERS();
  auto provider = compat();
  std::string long_text;
  // 800 rounds of 4 characters make 3200, far beyond what a slot of 512 tokens takes from this
  // model.
  for (int i = 0; i < 800; ++i) long_text += "q z ";
  llm::CompletionRequest request({message(llm::Role::User, long_text)});
  auto response = complete(*provider, request);
  ASSERT_FALSE(response);
  const auto* record = response.error().provider_http();
  // The message is shown here because a null record means that the failure was of another kind,
  // such as a lost connection.
  ASSERT_NE(record, nullptr) << response.error().message();
  EXPECT_EQ(record->status, 400);
  EXPECT_EQ(record->provider, "llama-server");
  ASSERT_TRUE(record->detail);
  EXPECT_NE(record->detail->find("exceeds the available context size"), std::string::npos);
  auto streamed = stream_all(*provider, request);
  // The refusal comes as the result of the whole call, not as an error item inside a stream that
  // has begun.
  ASSERT_FALSE(streamed);
  ASSERT_NE(streamed.error().provider_http(), nullptr);
  EXPECT_EQ(streamed.error().provider_http()->status, 400);
}

}  // namespace
}  // namespace vornex::providers::openai

// A main of its own is needed to register the environment before RUN_ALL_TESTS. GoogleTest takes
// ownership of the object, so it must not be deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vornex::providers::openai::Servers);
  return RUN_ALL_TESTS();
}
