// Model profiles of the exact counter, context windows, message totals and the estimate counter.
#include "tokens/counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tokens/encodings.h"

namespace vornex::tokens {
namespace {

using llm::ChatMessage;
using llm::Role;

TEST(ContextWindow, Table) {
  // The odd names pin down how matching works. "foo3" gets the o3 size, so the name is searched
  // anywhere and not only at the start. "gpt-4o-o3" gets 128000 and "claude-gemini-2.5" gets
  // 200000, which fixes which rule wins when two apply. Capitals do not match, and unknown or
  // empty names fall back to 128000.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"gpt-4.1", 1048576},          {"gpt-4.1-nano", 1048576}, {"gpt-4o-mini", 128000},
      {"claude-sonnet-4-5-20250929", 200000}, {"gemini-2.5-flash", 1048576}, {"gemini-2.0-pro", 1048576},
      {"gpt-3.5-turbo", 128000},     {"text-embedding-3-small", 128000}, {"", 128000},
      {"o3-mini", 200000},           {"foo3", 200000},           {"o4", 200000},
      {"Claude-3", 128000},          {"GPT-4.1", 128000},       {"gemini-1.5-pro", 128000},
      {"gpt-4o-o3", 128000},         {"claude-gemini-2.5", 200000}, {"vendor/gemini-2.5-flash", 1048576},
  };
  for (const auto& [model, size] : cases) EXPECT_EQ(context_window_for_model(model), size) << model;
}

TEST(TiktokenCounter, Profiles) {
  struct Case {
    const char* model;
    std::uint64_t context;
    std::int32_t per_message;
  };
  // The two spellings differ: "gpt-3.5-turbo" costs 4 tokens per message, "gpt-35-turbo" costs 3.
  const Case cases[] = {
      {"gpt-4o", 128000, 3},       {"gpt-4.1-mini", 1048576, 3}, {"o3-mini", 200000, 3},
      {"gpt-3.5-turbo", 128000, 4}, {"gpt-35-turbo", 128000, 3},  {"gpt-4", 128000, 3},
  };
  for (const auto& c : cases) {
    auto counter = new_tiktoken_counter(c.model);
    ASSERT_TRUE(counter.has_value()) << c.model;
    EXPECT_EQ(counter->context_size(), c.context) << c.model;
    EXPECT_EQ(counter->tokens_per_message(), c.per_message) << c.model;
  }
  // Compares addresses: the counter must refer to the shared encoding and not hold a copy of its
  // own.
  EXPECT_EQ(&new_tiktoken_counter("gpt-4o")->encoder(), encoding("o200k_base"));
}

TEST(TiktokenCounter, UnknownModel) {
  // A context window does not imply a tokenizer: Claude names have a size in the table above but
  // are refused here. Matching is case-sensitive.
  for (const char* model : {"claude-3-opus", "", "GPT-4o"}) {
    auto counter = new_tiktoken_counter(model);
    ASSERT_FALSE(counter.has_value());
    EXPECT_EQ(counter.error().kind(), llm::ErrorKind::Unsupported);
    // The model name appears twice in the message, so for the empty name the text ends in "model
    // ".
    EXPECT_EQ(counter.error().message(), std::string("unsupported: Unknown model for token counting: ") + model +
                                               ": No tokenizer found for model " + model);
  }
}

TEST(TiktokenCounter, MessageTotals) {
  auto c = *new_tiktoken_counter("gpt-4o");
  // The list itself costs 3 tokens, even when it is empty.
  EXPECT_EQ(c.count_message_tokens({}), 3u);
  EXPECT_EQ(c.remaining_tokens({}), 128000u - 3u);

  ChatMessage user{Role::User, std::string("hello world")};
  // 3 for the list, 1 that is the same for each role tested here, 3 per message and 2 for "hello
  // world", 9 in all.
  EXPECT_EQ(c.count_message_tokens({&user, 1}), 3u + 1 + 3 + 2);

  ChatMessage call{Role::Assistant, std::string()};
  call.tool_calls.push_back({"call_1", "get_weather", json::Value::object({{"city", "Paris"}})});
  const std::uint64_t args = c.count_tokens(R"({"city":"Paris"})");
  // A call adds its name and its arguments, written as compact JSON without spaces. Its own id is
  // not in the sum, while the tool's answer below does pay for tool_call_id.
  EXPECT_EQ(c.count_message_tokens({&call, 1}), 3u + 1 + 3 + 0 + c.count_tokens("get_weather") + args);

  ChatMessage tool{Role::Tool, std::string("sunny")};
  tool.tool_call_id = "call_1";
  tool.name = "get_weather";  // not counted
  EXPECT_EQ(c.count_message_tokens({&tool, 1}), 3u + 1 + 3 + c.count_tokens("sunny") + c.count_tokens("call_1"));

  // Image-only content has no text.
  ChatMessage image{Role::User, llm::ImageContent{llm::source::Url{"https://x/y.png"}, std::nullopt}};
  EXPECT_EQ(c.count_message_tokens({&image, 1}), 3u + 1 + 3);

  auto old = *new_tiktoken_counter("gpt-3.5-turbo");
  // The same message costs 10 here instead of 9, because this profile charges 4 per message.
  EXPECT_EQ(old.count_message_tokens({&user, 1}), 3u + 1 + 4 + 2);
}

TEST(EstimateCounter, Table) {
  const EstimateCounter def;
  // Rounds up: at 3.5 bytes per token, 11 bytes are 3.14 and count as 4.
  EXPECT_EQ(def.count_tokens("hello world"), 4u);
  EXPECT_EQ(def.count_tokens(""), 0u);
  // Seven two-byte characters tell bytes from characters: 14 / 3.5 is 4, whereas seven characters
  // would give 2.
  EXPECT_EQ(def.count_tokens("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 4u);  // 14 bytes
  EXPECT_EQ(def.count_message_tokens({}), 3u);
  const ChatMessage hi{Role::User, std::string("hi")};
  EXPECT_EQ(def.count_message_tokens({&hi, 1}), 8u);
  EXPECT_EQ((EstimateCounter{3.5, 10}).remaining_tokens({&hi, 1}), 2u);
  // The message needs 8 of 5 tokens. The result stops at 0, where a plain unsigned subtraction
  // would wrap to a huge number.
  EXPECT_EQ((EstimateCounter{3.5, 5}).remaining_tokens({&hi, 1}), 0u);
  // The ratio is taken as given: the quotient saturates into 64 bits.
  EXPECT_EQ((EstimateCounter{-1.0, 0}).count_tokens("abc"), 0u);
  // 3 / 0.0 is infinity and 3 / 1e-300 is finite but far beyond 64 bits; both give the maximum,
  // while negative quotients and NaN give 0. Converting such doubles directly to an integer is
  // undefined in C++, so the clamping has to come first.
  EXPECT_EQ((EstimateCounter{0.0, 0}).count_tokens("abc"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((EstimateCounter{std::nan(""), 0}).count_tokens("abc"), 0u);
  EXPECT_EQ((EstimateCounter{1e-300, 0}).count_tokens("abc"), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vornex::tokens
