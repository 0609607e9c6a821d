// Reply mapping: the first choice, tool-call arguments, reasoning, citations and usage.
#include "providers/openai/response_map.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace vornex::providers::openai {
namespace {

// Turns literal reply bodies into OaiResponse values with the strict decoder and checks what
// map_chat_response makes of them. The ReplyMapping argument decides how much of the same reply
// survives, so one body is mapped both ways and the results compared. Citations are also tested on
// their own through map_citations, with hand-made entries and no reply around them.
OaiResponse decode(const char* body) {
  auto reply = decode_chat_response(body);
  EXPECT_TRUE(reply) << reply.error().message();
  return std::move(*reply);
}

TEST(MapChatResponse, EmptyChoices) {
  auto mapped = map_chat_response(decode(R"({"choices": [], "model": "m"})"), ReplyMapping::OpenAi);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message(), "completion error: invalid response: empty choices array");
}

TEST(MapChatResponse, FirstChoiceToolCallsAndUsage) {
  testing::LogCapture log;
  // The second choice is there to be ignored. The three calls carry valid JSON, plain text and an
  // empty string as arguments.
  const char* body = R"({"model": "served-model", "choices": [
      {"message": {"content": null, "reasoning": "think", "citations": ["u"],
                   "tool_calls": [{"id": "a", "function": {"name": "f", "arguments": "{\"x\": [1, 2]}"}},
                                  {"id": "b", "function": {"name": "g", "arguments": "not json"}},
                                  {"id": "c", "function": {"name": "h", "arguments": ""}}]},
       "finish_reason": "tool_calls"},
      {"message": {"content": "second"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 1000, "completion_tokens": 500, "total_tokens": 1500,
              "completion_tokens_details": {"reasoning_tokens": 7}}})";
  auto openai = map_chat_response(decode(body), ReplyMapping::OpenAi);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->model, "served-model");
  EXPECT_FALSE(openai->content);
  EXPECT_EQ(openai->finish_reason, "tool_calls");
  ASSERT_EQ(openai->tool_calls.size(), 3u);
  // Valid argument text becomes a structured value, so it is compared with parsed JSON and not
  // with the original string.
  EXPECT_EQ(openai->tool_calls[0].arguments, json::Value::parse(R"({"x": [1, 2]})"));
  // Text that is not JSON is kept as it came, with one warning per call.
  EXPECT_EQ(openai->tool_calls[1].arguments, json::Value("not json"));
  EXPECT_EQ(openai->tool_calls[2].arguments, json::Value(""));
  // The text "not json" and the empty string give one warning each. The count is read before the
  // compat mapping below goes over the same calls.
  EXPECT_EQ(log.count("tool call arguments are not JSON"), 2u);
  // The OpenAi mapping leaves out reasoning and citations and reports 0 reasoning tokens, although
  // the body holds all three. The compat mapping of the same body yields "think", one citation and
  // 7.
  EXPECT_FALSE(openai->reasoning);
  EXPECT_TRUE(openai->citations.empty());
  EXPECT_EQ(openai->usage->prompt_tokens, 1000u);
  EXPECT_EQ(openai->usage->total_tokens, 1500u);
  EXPECT_EQ(openai->usage->reasoning_tokens, 0u);
  EXPECT_TRUE(openai->metadata.is_null());

  auto compat = map_chat_response(decode(body), ReplyMapping::Compat);
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->reasoning->text, "think");
  EXPECT_EQ(compat->usage->reasoning_tokens, 7u);
  ASSERT_EQ(compat->citations.size(), 1u);
}

TEST(MapChatResponse, ReasoningPrefersReasoningOverReasoningContent) {
  // With both keys present `reasoning` wins and the texts are not joined; `reasoning_content` is
  // used when it stands alone.
  auto both = map_chat_response(
      decode(
          R"({"model": "m", "choices": [{"message": {"reasoning": "r1", "reasoning_content": "r2"}}]})"),
      ReplyMapping::Compat);
  EXPECT_EQ(both->reasoning->text, "r1");
  auto second = map_chat_response(
      decode(R"({"model": "m", "choices": [{"message": {"reasoning_content": "r2"}}]})"),
      ReplyMapping::Compat);
  EXPECT_EQ(second->reasoning->text, "r2");
  EXPECT_FALSE(second->usage);
  EXPECT_FALSE(second->cost);
}

TEST(MapCitations, EntryForms) {
  // No entry is lost: a string becomes the URL, an object without `url` gets an empty one, and the
  // number 3 is kept as the text "3".
  auto citations = map_citations({json::Value("https://a"), json::Value{{"title", "T"}},
                                  json::Value{{"url", "https://b"}, {"snippet", "s"}, {"title", 4}},
                                  json::Value(3)});
  ASSERT_EQ(citations.size(), 4u);
  EXPECT_EQ(citations[0].url, "https://a");
  EXPECT_EQ(citations[1].url, "");
  EXPECT_EQ(citations[1].title, "T");
  EXPECT_EQ(citations[2].url, "https://b");
  EXPECT_EQ(citations[2].snippet, "s");
  // A title that is not a string is treated as absent, but the 4 is still found in `metadata`,
  // which keeps the whole entry.
  EXPECT_FALSE(citations[2].title);
  EXPECT_EQ(citations[3].url, "3");
  EXPECT_EQ(citations[2].metadata,
            (json::Value{{"url", "https://b"}, {"snippet", "s"}, {"title", 4}}));
}

}  // namespace
}  // namespace vornex::providers::openai
