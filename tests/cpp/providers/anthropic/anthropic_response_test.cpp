// Reading Anthropic answers and mapping them onto completion responses.
#include <gtest/gtest.h>

#include "providers/anthropic/response.h"

namespace vornex::providers {
namespace {

// Meant for bodies that should read: the reader's message is printed when one does not, and the
// parsed answer is moved into the mapping. Bodies that must be refused go straight to
// read_anthropic_response, as in UnreadableAnswers.
llm::CompletionResponse mapped(std::string_view body) {
  auto answer = read_anthropic_response(body);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
  return anthropic_completion_response(std::move(*answer));
}

// The two text blocks join with nothing between them, "Hel" + "lo" = "Hello". The second block has
// `type` after `text`, so the tag must be found wherever it stands in the object, and members such
// as `citations` are passed over.
TEST(AnthropicResponse, ContentJoinedFromTextBlocks) {
  auto r = mapped(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",
    "content":[{"type":"text","text":"Hel","citations":[]},{"text":"lo","type":"text"}],
    "stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3}})");
  EXPECT_EQ(r.content, "Hello");
  EXPECT_EQ(r.model, "claude-x");
  EXPECT_EQ(r.finish_reason, "end_turn");
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->prompt_tokens, 10u);
  EXPECT_EQ(r.usage->completion_tokens, 5u);
  // The total is derived from the other two counts, 10 + 5 = 15; the body has no total of its own.
  EXPECT_EQ(r.usage->total_tokens, 15u);
  // The body reports 3 cache-read tokens, yet the mapped count stays 0 and the 3 is not added to
  // the prompt tokens either.
  EXPECT_EQ(r.usage->cached_input_tokens, 0u);
  EXPECT_FALSE(r.reasoning);
  EXPECT_FALSE(r.cost);
  EXPECT_TRUE(r.metadata.is_null());
}

TEST(AnthropicResponse, MappingTable) {
  struct Case {
    const char* name;
    const char* content;
    // Absent and empty differ: no text block at all gives nullopt, while one text block holding ""
    // gives an empty string.
    std::optional<std::string> text;
    std::size_t tool_calls;
    // Thinking texts are joined in block order, "a" + "b" = "ab", and a block without a signature
    // leaves the earlier one standing. Redacted thinking sets the flag in the third place and adds
    // no text, so its opaque data does not show up in the trace.
    std::optional<llm::ReasoningTrace> reasoning;
  };
  const Case cases[] = {
      {"no blocks", "[]", std::nullopt, 0, std::nullopt},
      {"empty text blocks give the empty string", R"([{"type":"text","text":""}])", "", 0,
       std::nullopt},
      {"tool use only", R"([{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}])",
       std::nullopt, 1, std::nullopt},
      {"thinking with the last present signature",
       R"([{"type":"thinking","thinking":"a","signature":"s1"},{"type":"thinking","thinking":"b"}])",
       std::nullopt, 0, llm::ReasoningTrace{"ab", "s1", false, {}}},
      {"a later signature wins",
       R"([{"type":"thinking","thinking":"a","signature":"s1"},{"type":"thinking","thinking":"b","signature":"s2"}])",
       std::nullopt, 0, llm::ReasoningTrace{"ab", "s2", false, {}}},
      {"empty thinking with a signature is no reasoning",
       R"([{"type":"thinking","thinking":"","signature":"s"}])", std::nullopt, 0, std::nullopt},
      {"redacted thinking alone", R"([{"type":"redacted_thinking","data":"opaque"}])", std::nullopt,
       0, llm::ReasoningTrace{"", std::nullopt, true, {}}},
  };
  // The wrapped body holds just `model` and `content`, so every row also shows that a missing
  // stop_reason and a missing usage map to empty optionals.
  for (const auto& c : cases) {
    auto r = mapped(std::string(R"({"model":"m","content":)") + c.content + "}");
    EXPECT_EQ(r.content, c.text) << c.name;
    EXPECT_EQ(r.tool_calls.size(), c.tool_calls) << c.name;
    EXPECT_EQ(r.reasoning, c.reasoning) << c.name;
    EXPECT_FALSE(r.finish_reason) << c.name;
    EXPECT_FALSE(r.usage) << c.name;
  }
  // The table compares the number of tool calls alone; this checks that id, name and input arrive
  // unchanged in the call itself.
  auto r = mapped(
      R"({"model":"m","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}]})");
  EXPECT_EQ(r.tool_calls[0], (llm::ToolCall{"t1", "f", json::Value{{"a", 1}}}));
}

TEST(AnthropicResponse, NullAndMissingOptionalFields) {
  // An explicit null must read the same as a missing member; the table above covers the missing
  // case.
  auto r = mapped(R"({"model":"m","content":[],"stop_reason":null,"usage":null})");
  EXPECT_FALSE(r.finish_reason);
  EXPECT_FALSE(r.usage);
  // The array form holds all four values in order.
  r = mapped(
      R"([[{"type":"text","text":"x"}],"m","max_tokens",{"input_tokens":1,"output_tokens":2}])");
  EXPECT_EQ(r.content, "x");
  EXPECT_EQ(r.finish_reason, "max_tokens");
  EXPECT_EQ(r.usage->total_tokens, 3u);
  // A total beyond 32 bits saturates.
  r = mapped(R"({"model":"m","content":[],"usage":{"input_tokens":4294967295,"output_tokens":2}})");
  // 4294967295 + 2 would wrap to 1 in 32 bits; the sum is held at 4294967295 instead.
  EXPECT_EQ(r.usage->total_tokens, 4294967295u);
}

TEST(AnthropicResponse, UnreadableAnswers) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The reader's error is wrapped in these outer layers, so the rows list just the innermost text
  // with its position.
  const std::string prefix = "completion error: invalid response: serialization error: ";
  const Case cases[] = {
      {R"({"model":"m","content":[{"type":"image","source":{}}]})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, "
       "`redacted_thinking` at line 1 column 39"},
      {R"({"model":"m","content":[{"text":"x"}]})", "missing field `type` at line 1 column 36"},
      {R"({"model":"m","content":[{"type":"tool_use","id":"t","name":"f"}]})",
       "missing field `input` at line 1 column 63"},
      {R"({"content":[]})", "missing field `model` at line 1 column 14"},
      {R"({"model":"m","content":null})",
       "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"model":"m","content":[],"usage":{"input_tokens":-1,"output_tokens":0}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {R"({"model":"m","content":[],"usage":{"input_tokens":4294967296,"output_tokens":0}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {R"({"model":"m","content":[]}x)", "trailing characters at line 1 column 27"},
      {R"([[],"m"])",
       "invalid length 2, expected struct AnthropicResponse with 4 elements at line 1 column 8"},
  };
  // Columns count from 1 and point at where the reader noticed the fault. `{"content":[]}` is 14
  // characters long and the lack of `model` is known at its closing brace, hence column 14; in the
  // trailing-characters row the object takes 26 characters and the stray `x` is column 27.
  for (const auto& c : cases) {
    auto r = read_anthropic_response(c.body);
    // Stops here if the body was accepted, because the lines below take the error out of the
    // result.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), llm::ErrorKind::Completion);
    EXPECT_EQ(r.error().message(), prefix + c.message) << c.body;
  }
}

}  // namespace
}  // namespace vornex::providers
