// The strict reader of chat-completions and embedding replies: what decodes, and the exact
// message of each refused body.
#include "providers/openai/internal/records.h"

#include <gtest/gtest.h>

namespace vornex::providers::openai {
namespace {

// Feeds literal JSON bodies to the chat, stream-chunk and embedding decoders, and one parsed value
// to the tool-call reader, then checks either the decoded fields or the text of the error. The
// tests share no state. Accepted bodies probe the edges of what is tolerated: skipped keys, absent
// and null members, the largest u32, and the positional array form. Refused bodies sit in tables
// that pair each body with the message it must produce, so a change of wording in a decoder shows
// up here.
TEST(DecodeChatResponse, SkipsUnknownKeysAndReadsEveryField) {
  // The oddly shaped values sit under skipped keys: an object for `id`, a mixed array for
  // `logprobs` and an object for `role`. Skipping has to consume a nested value whole, or the
  // members after it would be misread.
  auto reply = decode_chat_response(R"({
    "id": {"x": [1]}, "object": "chat.completion", "created": 1,
    "model": "m", "system_fingerprint": null,
    "choices": [{"index": 0, "logprobs": [1, {"a": 2}],
                 "message": {"role": {"odd": true}, "content": "hi",
                             "tool_calls": [{"id": "c1", "type": "function",
                                             "function": {"name": "f", "arguments": "{\"a\":1}"}}],
                             "reasoning_content": "r", "citations": ["u", {"title": "t"}, 3]},
                 "finish_reason": "tool_calls"}],
    "usage": {"prompt_tokens": 4294967295, "completion_tokens": 2, "total_tokens": 3,
              "completion_tokens_details": {}, "prompt_tokens_details": {"cached_tokens": 1}}
  })");
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->choices.size(), 1u);
  const auto& m = reply->choices[0].message;
  EXPECT_EQ(m.content, "hi");
  ASSERT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(m.tool_calls[0].function.arguments, "{\"a\":1}");
  EXPECT_EQ(m.reasoning_content, "r");
  // Citation entries are not checked for type while decoding, so a string, an object and a number
  // all stay in the list.
  EXPECT_EQ(m.citations.size(), 3u);
  // 4294967295 is the largest u32 and must pass; the refused bodies below hold 4294967296, one
  // past it.
  EXPECT_EQ(reply->usage->prompt_tokens, 4294967295u);
  // The details object is present but empty, so its count reads as 0 instead of being a missing
  // field. The three main token counts have no such default.
  EXPECT_EQ(reply->usage->completion_tokens_details->reasoning_tokens, 0u);
}

TEST(DecodeChatResponse, AbsentAndNullMembers) {
  // Null and absent mean the same for `content`, `usage` and `finish_reason`. For `tool_calls`
  // they differ: left out it gives an empty list, while an explicit null is refused in the table
  // below.
  auto reply = decode_chat_response(
      R"({"choices": [{"message": {"content": null}}], "model": "m", "usage": null})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_FALSE(reply->usage);
  EXPECT_FALSE(reply->choices[0].message.content);
  EXPECT_TRUE(reply->choices[0].message.tool_calls.empty());
  EXPECT_FALSE(reply->choices[0].finish_reason);
  // An empty list is valid at this layer; map_chat_response is what turns it into an error.
  auto empty = decode_chat_response(R"({"choices": [], "model": "m"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->choices.empty());
}

TEST(DecodeChatResponse, RefusedBodies) {
  // `message` is the middle of the full text, without the leading "serialization error: " and the
  // trailing position. When several members are missing, only one is named: `{}` reports
  // `choices`, and `model` is reported once `choices` is there.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"choices": []})", "missing field `model`"},
      {R"({"model": "m"})", "missing field `choices`"},
      {R"({})", "missing field `choices`"},
      {R"({"choices": 5, "model": "m"})", "invalid type: integer `5`, expected a sequence"},
      {R"({"choices": [{"message": 5}], "model": "m"})",
       "invalid type: integer `5`, expected struct OaiMessage"},
      {R"({"choices": [{"message": {"content": [{"type": "text"}]}}], "model": "m"})",
       "invalid type: sequence, expected a string"},
      {R"({"choices": [{"message": {"tool_calls": null}}], "model": "m"})",
       "invalid type: null, expected a sequence"},
      {R"({"choices": [{"message": {"citations": null}}], "model": "m"})",
       "invalid type: null, expected a sequence"},
      {R"({"choices": [{"message": {"tool_calls": [{"function": {"name": "f", "arguments": ""}}]}}], "model": "m"})",
       "missing field `id`"},
      {R"({"choices": [{"message": {"tool_calls": [{"id": "1", "function": {"name": "f"}}]}}], "model": "m"})",
       "missing field `arguments`"},
      {R"({"choices": [{"message": {"tool_calls": [{"id": "1", "function": {"name": "f", "arguments": {}}}]}}], "model": "m"})",
       "invalid type: map, expected a string"},
      {R"({"choices": [{"message": {}, "finish_reason": "a", "finish_reason": "b"}], "model": "m"})",
       "duplicate field `finish_reason`"},
      {R"({"choices": [], "model": "m", "usage": {"prompt_tokens": 1, "completion_tokens": 1}})",
       "missing field `total_tokens`"},
      {R"({"choices": [], "model": "m", "usage": {}})", "missing field `prompt_tokens`"},
      {R"({"choices": [], "model": "m", "usage": {"prompt_tokens": 4294967296, "completion_tokens": 1, "total_tokens": 1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"choices": [], "model": "m", "usage": {"prompt_tokens": -1, "completion_tokens": 1, "total_tokens": 1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"choices": [], "model": "m", "usage": {"prompt_tokens": 12.0, "completion_tokens": 1, "total_tokens": 1}})",
       "invalid type: floating point `12.0`, expected u32"},
      {R"({"choices": [], "model": "m", "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 1, "completion_tokens_details": {"reasoning_tokens": -3}}})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"choices": [], "model": "m"} x)", "trailing characters"},
      {R"({"choices": [], "model": "m")", "EOF while parsing an object"},
      {R"([[], "m"])", "invalid length 2, expected struct OaiResponse with 3 elements"},
  };
  for (const auto& c : cases) {
    auto reply = decode_chat_response(c.body);
    // ASSERT ends the whole test at the first body that decodes, since there would be no error to
    // read afterwards; a wrong message only marks its case and lets the loop go on.
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error().kind(), llm::ErrorKind::Serialization);
    const std::string text = reply.error().message();
    // Requiring " at line " right after the message rules out extra words at its end, while
    // leaving the exact line and column unchecked.
    EXPECT_TRUE(text.starts_with(std::string("serialization error: ") + c.message + " at line "))
        << c.body << "\n  got: " << text;
  }
}

TEST(DecodeChatResponse, ArrayFormAndNestingLimit) {
  // Structs may also come as arrays, with members by position: the reply is [choices, model,
  // usage] and a choice is [message, finish_reason]. The null in third place still counts, because
  // the two-element form is refused above for its length.
  auto reply = decode_chat_response(R"([[[[null, [], null, null, []], "stop"]], "m", null])");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->choices[0].finish_reason, "stop");

  // The brackets balance and sit under an unknown key, so depth is the only ground for refusal. It
  // shows that skipped values count towards the nesting limit too.
  std::string deep = R"({"choices": [], "model": "m", "x": )";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  auto refused = decode_chat_response(deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(DecodeStreamChunk, UsageIsKeptAsItIsAndChoicesRequired) {
  // This usage object would be refused in a full reply for lacking `completion_tokens`. A chunk
  // keeps it as raw JSON, so it comes through unchanged.
  auto chunk = decode_stream_chunk(R"({"choices": [], "usage": {"prompt_tokens": 1}})");
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->choices.empty());
  EXPECT_EQ(chunk->usage, (json::Value{{"prompt_tokens", 1}}));
  auto missing = decode_stream_chunk(R"({"model": "m"})");
  ASSERT_FALSE(missing);
  // The error here is the bare text with no "serialization error: " prefix. Column 14 is the
  // closing brace of the 14-character body, the point where the absence becomes certain.
  EXPECT_EQ(missing.error(), "missing field `choices` at line 1 column 14");
}

TEST(DecodeEmbeddingResponse, ReadsAndRefuses) {
  auto reply = decode_embedding_response(
      R"({"object": "list", "data": [{"object": "embedding", "embedding": [1, 0.1], "index": 0}],
          "model": "e", "usage": {"prompt_tokens": 2, "total_tokens": 2}})");
  ASSERT_TRUE(reply) << reply.error().message();
  // The integer 1 is accepted as a float, and 0.1 must come out as the float nearest to it, since
  // the vectors are compared exactly.
  EXPECT_EQ(reply->data[0].embedding, (std::vector<float>{1.0f, 0.1f}));
  // An index of -1 is an integer out of range, hence "invalid value"; 0.5 is not an integer at
  // all, hence "invalid type".
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({})", "missing field `data`"},
      {R"({"data": []})", "missing field `model`"},
      {R"({"data": [{"embedding": [1], "index": -1}], "model": "e"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"data": [{"embedding": [1], "index": 0.5}], "model": "e"})",
       "invalid type: floating point `0.5`, expected u64"},
      {R"({"data": [{"embedding": ["1"], "index": 0}], "model": "e"})",
       "invalid type: string \"1\", expected f32"},
      {R"({"data": [], "model": "e", "usage": {"prompt_tokens": 1}})",
       "missing field `total_tokens`"},
  };
  for (const auto& c : cases) {
    auto refused = decode_embedding_response(c.body);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_TRUE(
        refused.error().message().starts_with(std::string("serialization error: ") + c.message))
        << c.body << "\n  got: " << refused.error().message();
  }
}

TEST(ToolCallFromValue, ReadsAParsedValue) {
  // This entry point takes JSON that is already parsed. `arguments` remains a string holding JSON
  // text and is not parsed further.
  auto call = tool_call_from_value(json::Value::parse(
      R"({"id": "1", "type": "function", "function": {"name": "f", "arguments": "{}"}})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function.name, "f");
  // A bare number cannot be a tool call; the check looks only for the expected struct's name, not
  // for the full message.
  auto bad = tool_call_from_value(json::Value(3));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected struct OaiToolCall"), std::string::npos);
}

}  // namespace
}  // namespace vornex::providers::openai
