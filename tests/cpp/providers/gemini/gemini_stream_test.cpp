// What a Gemini stream makes of scripted event sequences.
#include <gtest/gtest.h>

#include "providers/gemini/response.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/scripted_body.h"

namespace vornex::providers {
namespace {

// Plays scripted Gemini payloads through a GeminiStreamState and compares the resulting items,
// written as strings, with an expected list. run() hands a fresh state the payloads in order
// through on_data, which yields one item or nothing, then calls on_end once, which adds an error
// item if no finish reason came. The state remembers tool calls numbered so far, the latest counts
// and whether the stream has finished, so payload order matters and one state serves one stream.
// The last test goes through testing::read_events instead, to cover raw bytes and broken bodies.
std::vector<std::string> run(const std::vector<std::string>& events) {
  GeminiStreamState state;
  std::vector<std::string> out;
  for (const auto& data : events) {
    if (auto item = state.on_data(data)) out.push_back(testing::describe(*item));
  }
  if (auto item = state.on_end()) out.push_back(testing::describe(*item));
  return out;
}

// `list` is the raw JSON array of parts. `extra` lands after "content" inside the same candidate,
// so it must start with its own comma, as in `,"finishReason":"STOP"`.
std::string parts(const std::string& list, const std::string& extra = "") {
  return R"({"candidates":[{"content":{"role":"model","parts":)" + list + "}" + extra + "}]}";
}

TEST(GeminiStreamState, TextPartsKeptAndThoughtsAsReasoning) {
  // Text parts of one event are joined ("Hel" and "lo" give "Hello"), while a part marked as
  // thought goes to the reasoning even when text follows it. The last event holds only counts and
  // comes after the finish, so it adds no fourth item.
  EXPECT_EQ(
      run({parts(R"([{"text":"Hel"},{"text":"lo"}])"),
           parts(R"([{"text":"plan","thought":true},{"text":"!"}])"),
           parts(R"([{"text":""}])", R"(,"finishReason":"STOP")"),
           R"({"usageMetadata":{"promptTokenCount":3}})"}),
      (std::vector<std::string>{"text:Hello;", "text:!;reasoning:plan;", "text:;finish:STOP;"}));
}

TEST(GeminiStreamState, EveryToolCallHasItsOwnId) {
  // The number in the id runs on across events: 0 in the first, then 1 and 2 in the second. A call
  // without "args" keeps null, which stays distinct from an empty object.
  EXPECT_EQ(
      run({parts(R"([{"functionCall":{"name":"f","args":{"a":1}}}])"),
           parts(R"([{"functionCall":{"name":"g"}},{"functionCall":{"name":"h","args":{}}}])",
                 R"(,"finishReason":"STOP")")}),
      (std::vector<std::string>{"tool:gemini_call_0,f,{\"a\":1};",
                                "tool:gemini_call_1,g,null;tool:gemini_call_2,h,{};finish:STOP;"}));
}

TEST(GeminiStreamState, FinishReasonIsTheServicesOwn) {
  // The end marker gives "stop" only when the stream gave no reason of its own.
  EXPECT_EQ(run({parts(R"([{"text":"x"}])", R"(,"finishReason":"MAX_TOKENS")"), "[DONE]"}),
            (std::vector<std::string>{"text:x;finish:MAX_TOKENS;"}));
  // Here the marker produces an item of its own, because the text chunk was already handed out. In
  // the case above it produces nothing.
  EXPECT_EQ(run({parts(R"([{"text":"x"}])"), "[DONE]"}),
            (std::vector<std::string>{"text:x;", "finish:stop;"}));
}

// Each event may carry the running counts; the chunk with the finish reason carries the latest.
TEST(GeminiStreamState, TheFinishChunkCarriesTheLatestCounts) {
  // Returns the counts of the last item that on_data gives. on_end is left out on purpose of the
  // check: the finish chunk has to come straight from on_data.
  auto last_usage = [](const std::vector<std::string>& events) {
    GeminiStreamState state;
    std::optional<llm::StreamItem> last;
    for (const auto& data : events) {
      if (auto item = state.on_data(data)) {
        // The previous item is checked just before it is replaced, so the final item is the one
        // that may hold counts.
        if (last && *last) {
          EXPECT_FALSE((*last)->usage);
        }
        last = std::move(item);
      }
    }
    EXPECT_TRUE(last && *last && (*last)->finish_reason);
    return (*last)->usage;
  };
  // One event: the first candidate with `text` (and the finish reason), then `usage`.
  auto event = [](const char* text, const char* finish, const char* usage) {
    // A null `finish` or `usage` leaves that field out. event("b", "STOP", counts) puts
    // finishReason beside "content" in the candidate and usageMetadata beside "candidates" at the
    // top level.
    std::string out = std::string(R"({"candidates":[{"content":{"parts":[{"text":")") + text +
                      R"("}]})" +
                      (finish ? std::string(R"(,"finishReason":")") + finish + "\"" : "") + "}]";
    if (usage) out += std::string(R"(,"usageMetadata":)") + usage;
    return out + "}";
  };
  const char* partial = R"({"promptTokenCount":4,"candidatesTokenCount":1})";
  const char* counts = R"({"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6})";
  EXPECT_EQ(last_usage({event("a", nullptr, partial), event("b", "STOP", counts)}),
            (llm::TokenUsage{4, 2, 6}));
  // The counts arrive one event before the finish reason, so the state has to keep them until
  // then.
  EXPECT_EQ(last_usage({event("a", nullptr, counts), event("b", "STOP", nullptr)}),
            (llm::TokenUsage{4, 2, 6}));
  // `partial` has no total, which stays 0 and is not worked out as 4 + 1.
  EXPECT_EQ(last_usage({event("a", nullptr, partial), "[DONE]"}), (llm::TokenUsage{4, 1, 0}));
  EXPECT_FALSE(last_usage({parts(R"([{"text":"b"}])", R"(,"finishReason":"STOP")")}));
}

TEST(GeminiStreamState, UnreadableEventThenMore) {
  testing::LogCapture log;
  EXPECT_EQ(run({parts(R"([{"text":"a"}])"), "{not json",
                 parts(R"([{"text":"b"}])", R"(,"finishReason":"STOP")")}),
            (std::vector<std::string>{
                "text:a;",
                "error:completion error: stream error: failed to parse Gemini SSE chunk: key must "
                "be a string at line 1 column 2",
                "text:b;finish:STOP;"}));
  // One bad event is logged once, and the log also holds the raw payload.
  EXPECT_EQ(log.count("failed to parse Gemini SSE chunk"), 1u);
  EXPECT_EQ(log.count("data={not json"), 1u);
}

TEST(GeminiStreamState, AbnormalEnds) {
  EXPECT_EQ(
      run({parts(R"([{"text":"a"}])")}),
      (std::vector<std::string>{
          "text:a;", "error:completion error: stream error: stream ended before a finish reason"}));
  // A stream with no events at all gets the same error as one cut after some text.
  EXPECT_EQ(run({}),
            (std::vector<std::string>{
                "error:completion error: stream error: stream ended before a finish reason"}));
  // Events without candidates give nothing.
  EXPECT_EQ(run({R"({"candidates":[]})", R"({})", parts("[]", R"(,"finishReason":"STOP")")}),
            (std::vector<std::string>{"finish:STOP;"}));
}

TEST(GeminiEventChunkStream, BodiesThroughTheEventReader) {
  // Two events and a comment, with CRLF line ends. The comment must give no item, and the two-byte
  // é must come through whole.
  const std::string valid =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"h\u00e9\"},"
      "{\"functionCall\":{\"name\":\"f\",\"args\":{\"a\":[1,{\"b\":null}]}}}]}}]}\r\n\r\n"
      ": comment\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"!\"}]},"
      "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":2}}\r\n\r\n";
  auto describe_all = [](const std::vector<llm::StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (!item) {
        out.push_back("error:" + item.error().message());
        continue;
      }
      // Absent fields become empty text between the bars, so "!|STOP" is a delta, a finish reason
      // and no calls.
      std::string s = item->delta.value_or("") + "|" + item->finish_reason.value_or("");
      for (const auto& t : item->tool_calls) s += "|" + t.id + "," + t.arguments.dump();
      out.push_back(s);
    }
    return out;
  };
  EXPECT_EQ(
      describe_all(testing::read_events<GeminiStreamState>({valid})),
      (std::vector<std::string>{"h\xC3\xA9||gemini_call_0,{\"a\":[1,{\"b\":null}]}", "!|STOP"}));
  // A broken body is one error item and owes no error of its own at the end.
  EXPECT_EQ(describe_all(testing::read_events<GeminiStreamState>({valid.substr(0, 90)}, "reset")),
            (std::vector<std::string>{"error:completion error: stream error: reset"}));

  // A fixed seed repeats the same number sequence on each run, so a failing round can be met
  // again.
  std::mt19937 rng(16122026);
  for (int round = 0; round < 400; ++round) {
    const auto pieces = testing::mutated_pieces(valid, round, rng);
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    // Every fifth round, starting with round 0, also ends in a transport error.
    const auto items = testing::read_events<GeminiStreamState>(
        pieces, round % 5 == 0 ? std::optional<std::string>("reset") : std::nullopt);
    // The limit grows with the bytes fed, leaving two spare for items made at the end. It catches
    // a reader that hands out items without consuming input.
    EXPECT_LE(items.size(), size + 2) << round;
  }
}

}  // namespace
}  // namespace vornex::providers
