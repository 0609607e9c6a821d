// Usage arithmetic, the finish-reason normaliser and provider-id spellings.
#include "llm/usage.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

// 4294967290 is 5 below the 32-bit limit, so adding 10 would wrap round to 4; the sum must stay at
// 4294967295 instead. The last counter is held at the limit too, while the five between add as
// usual: one full counter must not disturb its neighbours.
TEST(TokenUsage, AddSaturatesEachCounterIndependently) {
  TokenUsage a{4294967290u, 1, 2, 3, 4, 5, 6};
  TokenUsage b{10, 1, 1, 1, 1, 1, 4294967295u};
  TokenUsage sum = a.add(b);
  EXPECT_EQ(sum, (TokenUsage{4294967295u, 2, 3, 4, 5, 6, 4294967295u}));
  EXPECT_EQ(TokenUsage::zero().add(a), a);
}

// Matching ignores ASCII case but not spaces, so " stop" is not Stop. Several spellings fold into
// one canonical value; text that matches nothing becomes Other and keeps its own lower-cased text
// as the value.
TEST(FinishReason, NormaliserTable) {
  using K = FinishReason::Kind;
  struct Case {
    const char* text;
    K kind;
    const char* value;
  };
  const Case cases[] = {
      {"", K::Other, ""},
      {"stop", K::Stop, "stop"},
      {"STOP", K::Stop, "stop"},
      {"length", K::Length, "length"},
      {"tool_calls", K::ToolCalls, "tool_calls"},
      {"Tool_Use", K::ToolCalls, "tool_calls"},
      {"function_call", K::ToolCalls, "tool_calls"},
      {"content_filter", K::ContentFilter, "content_filter"},
      {"SAFETY", K::Safety, "safety"},
      {"recitation", K::Safety, "safety"},
      {"End_Turn", K::EndTurn, "end_turn"},
      {"stop_sequence", K::StopSequence, "stop_sequence"},
      {"max_tokens", K::MaxTokens, "max_tokens"},
      {"error", K::Error, "error"},
      {" stop", K::Other, " stop"},
      {"Weird_Reason", K::Other, "weird_reason"},
      {"\xC3\x89TAT", K::Other, "\xC3\x89tat"},  // non-ASCII bytes are left alone
  };
  for (const auto& c : cases) {
    FinishReason r = finish_reason_from_provider_string(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.value(), c.value) << c.text;
  }
  // For an unmatched reason kind_str() names the kind, whereas value() gives back the text.
  EXPECT_EQ(finish_reason_from_provider_string("odd").kind_str(), "other");
}

TEST(ProviderId, SpellingsAreExact) {
  EXPECT_EQ(provider_id_from_name("openai_compat"), ProviderId::OpenAiCompat);
  // Unlike finish reasons, ids are compared with their case.
  EXPECT_EQ(provider_id_from_name("OpenAI"), std::nullopt);
  EXPECT_EQ(provider_id_from_name("rez"), ProviderId::Rez);
  EXPECT_EQ(provider_id_name(ProviderId::Anthropic), "anthropic");
  EXPECT_EQ(provider_id_variant_name(ProviderId::OpenAiCompat), "OpenAiCompat");
}

}  // namespace
}  // namespace vornex::llm
