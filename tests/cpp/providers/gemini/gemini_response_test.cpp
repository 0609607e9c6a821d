// Gemini answer records and their mapping onto completion responses.
#include <gtest/gtest.h>

#include "providers/gemini/response.h"
#include "serde/serde.h"

namespace vornex::providers {
namespace {

// Runs a body through both stages, reading the JSON into records and then mapping the records onto
// a completion response. It is meant for bodies that pass both; tests that expect a failure call
// the stages directly.
llm::CompletionResponse mapped(std::string_view body) {
  auto answer = read_gemini_response(body);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
  auto r = gemini_completion_response(std::move(*answer));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return std::move(*r);
}

// Fixes what the reader tolerates. An optional field that is null reads the same as one left out,
// while an empty candidates array stays distinct from none, because the mapping reports those two
// cases differently. Unknown members such as safetyRatings, promptFeedback and inlineData are
// skipped.
TEST(GeminiResponseRecords, Reads) {
  auto empty = serde::from_json_text<GeminiResponse>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->candidates);
  EXPECT_FALSE(empty->usage_metadata);
  auto nulls = serde::from_json_text<GeminiResponse>(R"({"candidates":null,"modelVersion":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->candidates);
  EXPECT_TRUE(serde::from_json_text<GeminiResponse>(R"({"candidates":[]})")->candidates->empty());

  auto full = serde::from_json_text<GeminiResponse>(R"({
    "candidates":[{"content":{"parts":[
        {"text":"hm","thought":true,"thoughtSignature":"s"},
        {"inlineData":{"mimeType":"image/png","data":"AA"}},
        {"functionCall":{"name":"f","args":[]}},
        {"functionCall":{"name":"g","args":null}},
        {"functionCall":{"name":"h"}}],"role":"model"},
      "finishReason":"STOP","safetyRatings":[{"category":"x"}],
      "groundingMetadata":{}}],
    "usageMetadata":{"promptTokenCount":4294967295,"thoughtsTokenCount":3},
    "promptFeedback":{"blockReason":"none"}})");
  ASSERT_TRUE(full) << full.error().text();
  const auto& parts = *(*full->candidates)[0].content->parts;
  EXPECT_TRUE(parts[0].thought);
  // The inlineData part is kept as a part with nothing set. It still takes up an index, which
  // matters because tool-call ids are made from part positions.
  EXPECT_FALSE(parts[1].text);
  EXPECT_FALSE(parts[1].function_call);
  EXPECT_FALSE(parts[1].thought);
  // An empty array is a real value and is kept, whereas null and absent arguments both read as
  // none.
  EXPECT_EQ(parts[2].function_call->args, json::Value::array());
  EXPECT_FALSE(parts[3].function_call->args);
  EXPECT_FALSE(parts[4].function_call->args);
  EXPECT_TRUE((*full->candidates)[0].grounding_metadata->grounding_chunks.empty());
  // The largest 32-bit unsigned value, 2^32 - 1, still fits; the error table refuses the next
  // number up.
  EXPECT_EQ(full->usage_metadata->prompt_token_count, 4294967295u);

  // The array form: a part as [text, functionCall] with the defaulted fields left off.
  auto part = serde::from_json_text<GeminiPart>(R"(["x", null])");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->text, "x");
}

// Pins the exact reader messages, including positions. For a bad value the column is that of its
// last character: in {"candidates":[null]} the null fills columns 16 to 19, so 19 is reported.
TEST(GeminiResponseRecords, ErrorTable) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Leaving a field out and setting it to null are not always equal: thought and groundingChunks
  // have defaults when absent but refuse null. A known field given twice is an error. Counts must
  // be whole numbers from 0 to 4294967295. In array form a part needs at least its first two
  // elements, so ["x"] is too short.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"thought":null}]}}]})",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})",
       "missing field `name` at line 1 column 63"},
      {R"({"usageMetadata":{"promptTokenCount":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"usageMetadata":{"promptTokenCount":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"usageMetadata":{"promptTokenCount":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":null}}]})",
       "invalid type: null, expected a sequence at line 1 column 59"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"title":"t"}}]}}]})",
       "missing field `uri` at line 1 column 76"},
      {R"({"candidates":[{"finishReason":"STOP","finishReason":"STOP"}]})",
       "duplicate field `finishReason` at line 1 column 52"},
      {R"({"candidates":[{"content":{"parts":["x"]}}]})",
       "invalid type: string \"x\", expected struct GeminiPart at line 1 column 39"},
      {R"({"candidates":[{"content":{"parts":[["x"]]}}]})",
       "invalid length 1, expected struct GeminiPart with 4 elements at line 1 column 41"},
      {R"({"candidates":[null]})",
       "invalid type: null, expected struct GeminiCandidate at line 1 column 19"},
      {"[]", "invalid length 0, expected struct GeminiResponse with 3 elements at line 1 column 2"},
      {"{\"modelVersion\":\"\xff\"}", "invalid unicode code point at line 1 column 19"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto read = read_gemini_response(c.body);
    ASSERT_FALSE(read) << c.body;
    // The reader's message sits behind the same fixed prefix in every case, so the table lists
    // only the part that differs.
    EXPECT_EQ(read.error().message(),
              std::string("completion error: invalid response: serialization error: ") + c.message)
        << c.body;
  }
}

// The depth limit applies to the whole body, including the free-form args value, so seven levels
// are used up before args begins.
TEST(GeminiResponseRecords, NestingCountsInsideArgs) {
  auto nested = [](int levels) {
    // Levels: response, candidates, candidate, content, parts, part, functionCall, then args.
    std::string args;
    // Adds one bracket for each level from 8 on: 127 levels need 120 brackets and 128 need 121.
    for (int i = 8; i <= levels; ++i) args += "[";
    for (int i = 8; i <= levels; ++i) args += "]";
    return R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":)" + args +
           "}}]}}]}";
  };
  // The two calls sit on either side of the limit: 127 levels are accepted and 128 are refused.
  EXPECT_TRUE(read_gemini_response(nested(127)));
  EXPECT_FALSE(read_gemini_response(nested(128)));
}

// Interleaves thoughts, texts and calls to show that each kind is gathered on its own, in part
// order. The first candidate alone is used, so "second candidate" must not appear anywhere.
TEST(GeminiCompletion, PartsTextReasoningAndToolCalls) {
  auto r = mapped(R"({"candidates":[{"content":{"parts":[
      {"text":"A","thought":true,"thoughtSignature":"s1"},
      {"text":"B","thoughtSignature":"ignored"},
      {"functionCall":{"name":"f","args":{"x":1}}},
      {"text":"C"},
      {"text":"D","thought":true,"thoughtSignature":"s2"},
      {"functionCall":{"name":"g"}}]},"finishReason":"STOP"},
      {"content":{"parts":[{"text":"second candidate"}]}}],
    "modelVersion":"gemini-2.5-flash-001",
    "usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":18}})");
  // Visible texts are joined directly, while thoughts are joined with a newline. The signature on
  // "B" doesn't make it a thought.
  EXPECT_EQ(r.content, "BC");
  ASSERT_TRUE(r.reasoning);
  EXPECT_EQ(r.reasoning->text, "A\nD");
  // Among thought parts the last signature wins, so s2 replaces s1. The one on the visible text is
  // never considered.
  EXPECT_EQ(r.reasoning->signature, "s2");
  EXPECT_FALSE(r.reasoning->redacted);
  ASSERT_EQ(r.tool_calls.size(), 2u);
  // The ids are part positions, not a count of calls: the calls stand at 2 and 5 among the six
  // parts.
  EXPECT_EQ(r.tool_calls[0], (llm::ToolCall{"gemini_call_2", "f", json::Value{{"x", 1}}}));
  // A call without args gets a null JSON value, so the tool call exists even when the function
  // takes nothing.
  EXPECT_EQ(r.tool_calls[1], (llm::ToolCall{"gemini_call_5", "g", json::Value()}));
  EXPECT_EQ(r.finish_reason, "STOP");
  EXPECT_EQ(r.model, "gemini-2.5-flash-001");
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->prompt_tokens, 10u);
  EXPECT_EQ(r.usage->completion_tokens, 5u);
  // Taken from the answer as it is; adding 10 and 5 would give 15.
  EXPECT_EQ(r.usage->total_tokens, 18u);
  EXPECT_TRUE(r.citations.empty());
  EXPECT_TRUE(r.metadata.is_null());
}

TEST(GeminiCompletion, EdgeCases) {
  // A signature without any thought text gives no reasoning.
  auto r = mapped(
      R"({"candidates":[{"content":{"parts":[{"thought":true,"thoughtSignature":"s"},{"text":"x"}]}}]})");
  EXPECT_FALSE(r.reasoning);
  // Without a modelVersion the model name falls back to "gemini", as the answer names no other.
  EXPECT_EQ(r.model, "gemini");
  EXPECT_FALSE(r.usage);
  EXPECT_FALSE(r.finish_reason);
  // A signature-only thought part after the thought text still sets the signature.
  r = mapped(
      R"({"candidates":[{"content":{"parts":[{"text":"t","thought":true},{"thought":true,"thoughtSignature":"s"}]}}]})");
  EXPECT_EQ(r.reasoning, (llm::ReasoningTrace{"t", "s", false, {}}));
  // A candidate without content, and one whose content has no parts.
  r = mapped(R"({"candidates":[{"finishReason":"SAFETY"}]})");
  // No text leaves content unset, which is different from an empty string. The finish reason is
  // still carried over, so a caller can see why nothing came back.
  EXPECT_FALSE(r.content);
  EXPECT_EQ(r.finish_reason, "SAFETY");
  r = mapped(R"({"candidates":[{"content":{"role":"model"}}]})");
  EXPECT_FALSE(r.content);
  // Only the prompt count: the others are 0.
  r = mapped(R"({"candidates":[{}],"usageMetadata":{"promptTokenCount":10}})");
  // Usage exists as soon as usageMetadata does. The total stays 0 and is not worked out from the
  // prompt count of 10.
  EXPECT_EQ(r.usage, (llm::TokenUsage{10, 0, 0, 0, 0, 0, 0}));
}

// Both bodies are valid to the reader, and only the mapping refuses them, each with its own
// message.
TEST(GeminiCompletion, NoCandidates) {
  auto missing = gemini_completion_response(*read_gemini_response("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "completion error: invalid response: no candidates in response");
  auto empty = gemini_completion_response(*read_gemini_response(R"({"candidates":[]})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "completion error: invalid response: empty candidates array");
}

TEST(GeminiCompletion, CitationsCarryTheSearchQueries) {
  auto r = mapped(R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"groundingMetadata":{
      "webSearchQueries":["q"],
      "groundingChunks":[{"web":{"uri":"https://a","title":"A"}},{},{"web":{"uri":"https://b"}}],
      "groundingSupports":[{"segment":{}}]}}]})");
  // Three chunks give two citations: the middle one has no web entry and is skipped without an
  // error.
  ASSERT_EQ(r.citations.size(), 2u);
  // The search queries belong to the answer as a whole, so the same list is copied into the
  // metadata of every citation.
  const json::Value metadata = {{"web_search_queries", json::Value::array({"q"})}};
  EXPECT_EQ(r.citations[0].url, "https://a");
  EXPECT_EQ(r.citations[0].title, "A");
  EXPECT_EQ(r.citations[0].metadata, metadata);
  EXPECT_EQ(r.citations[1].url, "https://b");
  // A title is optional and stays unset, whereas a web entry without a uri is refused by the
  // reader.
  EXPECT_FALSE(r.citations[1].title);
  EXPECT_FALSE(r.citations[1].snippet);
  EXPECT_EQ(r.citations[1].metadata, metadata);
}

}  // namespace
}  // namespace vornex::providers
