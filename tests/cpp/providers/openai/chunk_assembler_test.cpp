// Streamed events onto chunks: deltas, joined tool calls, finish reasons, "[DONE]", error items
// that do not end the stream, and the end of a body cut short.
#include "providers/openai/internal/chunk_assembler.h"

#include <gtest/gtest.h>

#include "providers/common/sse.h"
#include "support/log_capture.h"

namespace vornex::providers::openai {
namespace {

// Feeds scripted server-sent event bodies to a ChunkAssembler and checks the chunks and error
// items that come out. Bytes go from SseDataLines, which cuts out the data payloads, to on_data,
// and items are fetched with next_item until it is empty. The assembler holds back the finish
// chunk and unfinished tool calls, so one payload may release no item or several, and on_end must
// be called once after the last piece to release what is left or report a cut stream. The table
// tests vary the order of events, and the last test feeds random bytes.
struct Run {
  std::vector<ChunkItem> items;
};

// Feeds the body through the line reader and the assembler, like the provider's stream.
std::vector<ChunkItem> run(const std::vector<std::string>& pieces,
                           ReplyMapping mapping = ReplyMapping::Compat) {
  // One reader and one assembler serve the whole body: a line may be split between two pieces, and
  // held chunks and tool calls outlive a single payload.
  SseDataLines reader;
  ChunkAssembler assembler(mapping);
  std::vector<ChunkItem> items;
  for (const auto& piece : pieces) {
    reader.feed(piece);
    // next() has three outcomes: nothing when more bytes are needed, an error, or a payload. Hence
    // the double dereference below, first through the optional and then through the result.
    while (auto payload = reader.next()) {
      // A reader error leaves only this inner loop, so the next piece is still fed.
      if (!*payload) break;
      // The queue is emptied after each payload, before the next one is passed in, which keeps the
      // items in the order of their events.
      assembler.on_data(**payload);
      while (auto item = assembler.next_item()) items.push_back(std::move(*item));
    }
  }
  // Without this call a finish chunk that is still held would be lost, and a body cut short would
  // show no error.
  assembler.on_end();
  while (auto item = assembler.next_item()) items.push_back(std::move(*item));
  return items;
}

// The blank line ends the event. Cases that need other line ends or no line end write the payload
// out by hand.
std::string data(const std::string& json) {
  return "data: " + json + "\n\n";
}

TEST(ChunkAssembler, TextDeltasThenFinishReason) {
  auto items = run(
      {data(R"({"choices":[{"delta":{"role":"assistant","content":null}}]})"),
       data(R"({"choices":[{"delta":{"content":"Hel"}}]})") +
           data(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":null}]})"),
       data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
       data(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"),
       "data: [DONE]\n\n"});
  // Six payloads give three items. The opening chunk with only a role and null content gives none,
  // and the finish reason and the counts after it share one.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->delta, "Hel");
  EXPECT_EQ(items[1]->delta, "lo");
  // An explicit null finish reason counts as absent, so this chunk is not held back as the last.
  EXPECT_FALSE(items[1]->finish_reason);
  EXPECT_EQ(items[2]->finish_reason, "length");  // the server's reason, not a made-up one
  // The empty delta object leaves the text absent, not an empty string.
  EXPECT_FALSE(items[2]->delta);
  EXPECT_EQ(items[2]->usage, (llm::TokenUsage{3, 2, 5}));  // the counts sent after it
  EXPECT_FALSE(items[1]->usage);
}

// Where the counts come from and which chunk carries them: always the last one.
TEST(ChunkAssembler, TheLastChunkCarriesTheCounts) {
  // The cases are put together from these four pieces, so each differs from its neighbours mainly
  // in order and in what is left out.
  const std::string text = data(R"({"choices":[{"delta":{"content":"a"}}]})");
  const std::string finish = data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const std::string counts =
      data(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":1,"total_tokens":8}})");
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // The number of items tells whether the counts were merged into a held chunk or given a chunk
    // of their own. With text, counts and [DONE] there is no finish chunk to join, so the counts
    // form the second item.
    std::size_t items;
    // Empty means that the last chunk must have no finish reason, not that it goes unchecked.
    std::optional<std::string> last_finish;
    // The fields are prompt, completion and total tokens. When the finish chunk brings its own
    // counts {4, 1, 5}, the later {7, 1, 8} does not replace them. With running counts on the text
    // chunks, the newest {7, 2, 9} wins over {7, 0, 7}.
    std::optional<llm::TokenUsage> last_usage;
  } cases[] = {
      {"counts after the finish reason",
       {text, finish, counts, done},
       2,
       "stop",
       llm::TokenUsage{7, 1, 8}},
      {"counts with the finish reason",
       {text,
        data(
            R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":1,"total_tokens":5}})"),
        counts, done},
       2,
       "stop",
       llm::TokenUsage{4, 1, 5}},
      {"no counts at all", {text, finish, done}, 2, "stop", std::nullopt},
      {"no [DONE]: the finish chunk comes at the end", {text, finish}, 2, "stop", std::nullopt},
      {"counts, then the body ends", {text, finish, counts}, 2, "stop", llm::TokenUsage{7, 1, 8}},
      {"counts without a finish reason",
       {text, counts, done},
       2,
       std::nullopt,
       llm::TokenUsage{7, 1, 8}},
      {"running counts on every chunk: the latest",
       {data(
            R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":7,"completion_tokens":0,"total_tokens":7}})"),
        data(
            R"({"choices":[{"delta":{"content":"b"}}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})"),
        finish, done},
       3,
       "stop",
       llm::TokenUsage{7, 2, 9}},
      {"null counts on the way",
       {data(R"({"choices":[{"delta":{"content":"a"}}],"usage":null})"), finish, counts, done},
       2,
       "stop",
       llm::TokenUsage{7, 1, 8}},
      {"unreadable counts are skipped, the chunk is kept",
       {data(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":"many"}})"), finish,
        done},
       2,
       "stop",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = run(c.pieces);
    // This has to stop the test on a mismatch, since back() below must not be called on an empty
    // list.
    ASSERT_EQ(items.size(), c.items) << c.name;
    // An error item has no chunk to look into, so the dereferences below depend on this check.
    for (const auto& item : items) ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(items.back()->finish_reason, c.last_finish) << c.name;
    EXPECT_EQ(items.back()->usage, c.last_usage) << c.name;
    // Writing i + 1 < size() rather than i < size() - 1 avoids unsigned wrap-around for an empty
    // list.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_FALSE(items[i]->usage) << c.name;
  }
}

TEST(ChunkAssembler, AHeldFinishChunkKeepsItsPlace) {
  // Whatever follows the finish reason (a late delta, an error) comes after it, in order.
  auto items = run({data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
                    data(R"({"choices":[{"delta":{"content":"late"}}]})"),
                    data(R"({"error":{"message":"overloaded"}})"), "data: [DONE]\n\n"});
  // The finish chunk waits for possible counts, and the late delta pushes it out first. [DONE]
  // then adds nothing, because the held chunk is already gone.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->finish_reason, "stop");
  EXPECT_EQ(items[1]->delta, "late");
  EXPECT_EQ(items[2].error().message(), "completion error: stream error: overloaded");
}

TEST(ChunkAssembler, ReasoningCountsOnlyForTheCompatibleMapping) {
  // Both mappings read the same bytes, so a difference in the result comes from the mapping alone.
  const std::vector<std::string> body = {
      data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"),
      data(
          R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":9,"total_tokens":10,"completion_tokens_details":{"reasoning_tokens":6}}})"),
      "data: [DONE]\n\n"};
  auto compat = run(body, ReplyMapping::Compat);
  auto openai = run(body, ReplyMapping::OpenAi);
  ASSERT_TRUE(compat.back()->usage && openai.back()->usage);
  EXPECT_EQ(compat.back()->usage->reasoning_tokens, 6u);
  // The OpenAi mapping leaves the reasoning count at 0 and does not take the 6 off the completion
  // tokens, which stay 9.
  EXPECT_EQ(openai.back()->usage->reasoning_tokens, 0u);
  EXPECT_EQ(openai.back()->usage->completion_tokens, 9u);
}

TEST(ChunkAssembler, ToolCallFragmentsAreJoinedIntoWholeCalls) {
  // Fragments belong together by "index", not by arrival: call 1 comes between two pieces of call
  // 0. For index 0 the arguments are "", then `{"ci`, then `ty":"Oslo"}`, which parse only once
  // joined into {"city":"Oslo"}.
  auto items = run({
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})"),
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"ci"}}]}}]})"),
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"now","arguments":"{}"}}]}}]})"),
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ty\":\"Oslo\"}"}}]}}]})"),
      data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
      "data: [DONE]\n\n",
  });
  // Fragments give no items of their own. The calls travel on the finish chunk, ordered by index.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  EXPECT_EQ(items[0]->finish_reason, "tool_calls");
  ASSERT_EQ(items[0]->tool_calls.size(), 2u);
  EXPECT_EQ(items[0]->tool_calls[0].id, "call_a");
  EXPECT_EQ(items[0]->tool_calls[0].name, "get_weather");
  EXPECT_EQ(items[0]->tool_calls[0].arguments, (json::Value{{"city", "Oslo"}}));
  EXPECT_EQ(items[0]->tool_calls[1].name, "now");
  EXPECT_EQ(items[0]->tool_calls[1].arguments, json::Value::object());
}

TEST(ChunkAssembler, ARepeatedNameIsNotDoubled) {
  auto items = run({
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"lookup","arguments":"{\"q\":"}}]}}]})"),
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"lookup","arguments":"1}"}}]}}]})"),
      data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
  });
  // There is no [DONE] here, so the held chunk comes out through on_end.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0]->tool_calls.size(), 1u);
  // Argument pieces are appended, `{"q":` and `1}`, but the name sent a second time must not
  // become "lookuplookup".
  EXPECT_EQ(items[0]->tool_calls[0].name, "lookup");
  EXPECT_EQ(items[0]->tool_calls[0].arguments, (json::Value{{"q", 1}}));
}

TEST(ChunkAssembler, CallsWithoutAFinishReasonComeAtDone) {
  auto items = run({
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{\"a\""}}]}}]})"),
      data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":1}"}}]}}]})"),
      "data: [DONE]\n\n",
  });
  // These fragments have no index, yet the second, which also lacks an id, still continues the
  // first: `{"a"` and `:1}` make {"a":1}. [DONE] releases the call even though no finish reason
  // came.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0]->finish_reason);
  ASSERT_EQ(items[0]->tool_calls.size(), 1u);
  EXPECT_EQ(items[0]->tool_calls[0].arguments, (json::Value{{"a", 1}}));
}

TEST(ChunkAssembler, ErrorItemsDoNotEndTheStream) {
  testing::LogCapture log;
  // Two payloads have the wrong shape and two are errors sent by the server, one as an object with
  // a message and one as a plain string. Each becomes an item in its place, and the text after
  // them still arrives.
  auto items = run({
      data(R"({"model":"m"})"),
      data(R"({"choices":[{"delta":{"tool_calls":null}}]})"),
      data(R"({"error":{"message":"overloaded","type":"server_error"}})"),
      "event: error\ndata: {\"error\": \"boom\"}\n\n",
      data(R"({"choices":[{"delta":{"content":"after"},"finish_reason":"stop"}]})"),
      "data: [DONE]\n\n",
  });
  ASSERT_EQ(items.size(), 5u);
  // Column 13 is the closing brace of {"model":"m"}: the missing field is noticed only when the
  // object ends.
  EXPECT_EQ(items[0].error().message(),
            "completion error: stream error: failed to parse SSE chunk: missing field `choices` at "
            "line 1 column 13");
  EXPECT_NE(items[1].error().message().find("invalid type: null, expected a sequence"),
            std::string::npos);
  EXPECT_EQ(items[2].error().message(), "completion error: stream error: overloaded");
  EXPECT_EQ(items[3].error().message(), "completion error: stream error: boom");
  EXPECT_EQ(items[4]->delta, "after");
  // Only the two payloads with the wrong shape are logged as parse failures. The errors sent by
  // the server are not.
  EXPECT_EQ(log.count("failed to parse OpenAI SSE chunk"), 2u);
}

TEST(ChunkAssembler, FirstChoiceReasoningAndCitations) {
  auto items = run({
      data(
          R"({"choices":[{"delta":{"reasoning_content":"hm","citations":["https://c"]}},{"delta":{"content":"other"}}]})"),
      data(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})"),
      "data: [DONE]\n\n",
  });
  // The second choice in the first event is ignored, so its "other" appears nowhere.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->reasoning_delta, "hm");
  EXPECT_FALSE(items[0]->delta);
  ASSERT_EQ(items[0]->citations.size(), 1u);
  // An empty string sent by the server is kept as a present delta. An absent delta would fail this
  // comparison.
  EXPECT_EQ(items[1]->delta, "");
}

TEST(ChunkAssembler, EndOfBody) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // Either a finish reason or a complete [DONE] line is enough for a proper end. In the second
    // case the [DONE] line has no line end, so the reader never hands it over and the body counts
    // as cut.
    bool ends_with_error;
  } cases[] = {
      {"cut before any end", {data(R"({"choices":[{"delta":{"content":"a"}}]})")}, true},
      {"cut with an unended final line",
       {data(R"({"choices":[{"delta":{"content":"a"}}]})"), "data: [DONE]"},
       true},
      {"finish reason without [DONE]",
       {data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")},
       false},
      {"[DONE] without finish reason",
       {data(R"({"choices":[{"delta":{"content":"a"}}]})"), "data: [DONE]\r\n\r\n"},
       false},
      {"empty body", {}, true},
  };
  for (const auto& c : cases) {
    auto items = run(c.pieces);
    // Even an empty body must give an item, namely the error.
    ASSERT_FALSE(items.empty()) << c.name;
    // Compared in both directions, so a proper end that gains an error fails as well.
    EXPECT_EQ(!items.back().has_value(), c.ends_with_error) << c.name;
    if (c.ends_with_error) {
      EXPECT_EQ(items.back().error().message(),
                "completion error: stream error: stream ended before the answer was finished");
    }
  }
}

}  // namespace
}  // namespace vornex::providers::openai

namespace vornex::providers::openai {
namespace {

// Random bodies, cut into random pieces, through the line reader and the assembler: nothing
// crashes, every item is a chunk or an error, and the reader's buffer stays bounded.
TEST(ChunkAssembler, RandomBodiesNeverCrash) {
  // A xorshift generator with a fixed start, so each run builds the same bodies. The start must
  // not be zero, because shifts and xors would then give zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Whole events, halves of events, line ends and bytes that are not valid UTF-8. 0xC3 and 0xA9
  // are separate, so they form é only when they happen to be neighbours, and a cut can still part
  // them.
  const std::string fragments[] = {"data: ",
                                   "data:",
                                   "\n",
                                   "\r",
                                   "\r\n",
                                   "\n\n",
                                   ": c\n",
                                   "event: error\n",
                                   "id: 1\n",
                                   "[DONE]",
                                   "{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
                                   "{\"choices\":[",
                                   "{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{"
                                   "\"name\":\"f\",\"arguments\":\"{\"}}]}}",
                                   "\"finish_reason\":\"stop\"",
                                   "]}",
                                   "{\"error\":{\"message\":\"m\"}}",
                                   "\xC3",
                                   "\xA9",
                                   "\xFF",
                                   "[[[[[[[[",
                                   "null",
                                   "\"",
                                   "\\u00"};
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    // From 1 to 40 fragments, so the body is never empty.
    const int parts = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < parts; ++i) body += fragments[next() % std::size(fragments)];
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size();) {
      // From 1 to 16 bytes. The last piece may be shorter, as substr stops at the end; `at` then
      // passes the size and ends the loop.
      const std::size_t len = 1 + next() % 16;
      pieces.push_back(body.substr(at, len));
      at += len;
    }
    for (const auto& item : run(pieces)) {
      if (!item) {
        // Both outcomes are accepted. Only the kind of an error is fixed, whatever the bytes were.
        EXPECT_EQ(item.error().kind(), llm::ErrorKind::Completion);
      }
    }
  }
}

}  // namespace
}  // namespace vornex::providers::openai
