// What a Gemini stream makes of scripted event sequences.
#include <gtest/gtest.h>

#include "providers/gemini/response.h"
#include "support/log_capture.h"

namespace vornex::providers {
namespace {

std::vector<std::string> run(const std::vector<std::string>& events) {
  GeminiStreamState state;
  std::vector<std::string> out;
  auto describe = [&](const llm::StreamItem& item) {
    if (!item) return "error:" + item.error().message();
    std::string s;
    if (item->delta) s += "text:" + *item->delta + ";";
    if (item->reasoning_delta) s += "reasoning:" + *item->reasoning_delta + ";";
    for (const auto& t : item->tool_calls)
      s += "tool:" + t.id + "," + t.name + "," + t.arguments.dump() + ";";
    if (item->finish_reason) s += "finish:" + *item->finish_reason + ";";
    return s;
  };
  for (const auto& data : events) {
    if (auto item = state.on_data(data)) out.push_back(describe(*item));
  }
  if (auto item = state.on_end()) out.push_back(describe(*item));
  return out;
}

std::string parts(const std::string& list, const std::string& extra = "") {
  return R"({"candidates":[{"content":{"role":"model","parts":)" + list + "}" + extra + "}]}";
}

TEST(GeminiStreamState, TextPartsKeptAndThoughtsAsReasoning) {
  EXPECT_EQ(
      run({parts(R"([{"text":"Hel"},{"text":"lo"}])"),
           parts(R"([{"text":"plan","thought":true},{"text":"!"}])"),
           parts(R"([{"text":""}])", R"(,"finishReason":"STOP")"),
           R"({"usageMetadata":{"promptTokenCount":3}})"}),
      (std::vector<std::string>{"text:Hello;", "text:!;reasoning:plan;", "text:;finish:STOP;"}));
}

TEST(GeminiStreamState, EveryToolCallHasItsOwnId) {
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
  EXPECT_EQ(run({parts(R"([{"text":"x"}])"), "[DONE]"}),
            (std::vector<std::string>{"text:x;", "finish:stop;"}));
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
  EXPECT_EQ(log.count("failed to parse Gemini SSE chunk"), 1u);
  EXPECT_EQ(log.count("data={not json"), 1u);
}

TEST(GeminiStreamState, AbnormalEnds) {
  EXPECT_EQ(
      run({parts(R"([{"text":"a"}])")}),
      (std::vector<std::string>{
          "text:a;", "error:completion error: stream error: stream ended before a finish reason"}));
  EXPECT_EQ(run({}),
            (std::vector<std::string>{
                "error:completion error: stream error: stream ended before a finish reason"}));
  // Events without candidates give nothing.
  EXPECT_EQ(run({R"({"candidates":[]})", R"({})", parts("[]", R"(,"finishReason":"STOP")")}),
            (std::vector<std::string>{"finish:STOP;"}));
}

}  // namespace
}  // namespace vornex::providers
