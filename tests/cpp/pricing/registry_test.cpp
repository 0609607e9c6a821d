// Normalisation of model ids, the baseline table, registration and concurrent use.
#include "pricing/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vornex::pricing {
namespace {

// Checks how model ids become registry keys and how prices are stored and found under those keys.
// Registration and lookup both normalise the id they are given, so different spellings of a model
// meet in one entry, and a later registration replaces the earlier one. The cost of a completion
// is worked out from an entry and two token counts, without the registry. The tests share that
// registry, so they only read the baseline models and register ids of their own.
TEST(Normalize, Table) {
  // Limits of the date step: seven digits stay (model-1234567), nine are cut, and a lone year such
  // as -2024 stays. In model-v1-20240806 the date goes first, which leaves -v1 at the end for the
  // version step. The version needs a digit after the v, so model-v is unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"GPT-4o", "gpt-4o"},
      {"openai/gpt-4o-2024-08-06", "gpt-4o"},
      {"anthropic/claude-sonnet-4-20250514", "claude-sonnet-4"},
      {"o3-mini-2025-01-31", "o3-mini"},
      {"gpt-4o-v2", "gpt-4o"},
      {"us.anthropic.claude-sonnet-4-20250514-v1:0", "us.anthropic.claude-sonnet-4-20250514"},
      {"llama-3.3-70b-versatile", "llama-3.3-70b-versatile"},
      {"mistral-large-latest", "mistral-large-latest"},
      {"gpt-4o-2024", "gpt-4o-2024"},
      {"-20250514", ""},
      {"model-v", "model-v"},
      {"model-v1.5", "model"},
      {"model-1234567", "model-1234567"},
      {"model-123456789", "model"},
      {"a/b/c/Model-X", "model-x"},
      {"model-2024-08-06-v2", "model-2024-08-06"},  // the date steps run before the version is cut
      {"model-v1-20240806", "model"},
      {"", ""},
      {"ÀÉÎ-Model", "àéî-model"},
      {"İx", "i\xcc\x87x"},
      {"ΟΔΟΣ", "οδος"},
  };
  for (const auto& [given, key] : cases) EXPECT_EQ(normalize_model_id(given), key) << given;
}

TEST(Registry, BaselineLookups) {
  const auto opus = lookup_model_pricing("Claude-Opus-4-20250514");
  ASSERT_TRUE(opus.has_value());
  EXPECT_EQ(opus->input_per_million, 15.0);
  EXPECT_EQ(opus->output_per_million, 75.0);
  EXPECT_FALSE(opus->per_image.has_value());
  const std::pair<const char*, double> inputs[] = {
      {"gpt-4o", 2.5}, {"openai/gpt-4o-mini-2024-07-18", 0.15}, {"deepseek-chat", 0.27}, {"sonar-pro", 3.0},
      {"llama-3.3-70b-instruct-turbo", 0.88}, {"o4-mini", 1.1}, {"gemini-2.5-pro", 1.25}};
  for (const auto& [id, input] : inputs) {
    ASSERT_TRUE(lookup_model_pricing(id).has_value()) << id;
    EXPECT_EQ(lookup_model_pricing(id)->input_per_million, input) << id;
  }
  EXPECT_FALSE(lookup_model_pricing("unknown-model-xyz").has_value());
  EXPECT_FALSE(lookup_model_pricing("unknown-model-xyz").has_value());  // a miss adds nothing
}

TEST(Registry, RegisterReplacesByKey) {
  register_model_pricing("Acme/My-Model", {1.0, 2.0, 0.04, std::nullopt});
  auto got = lookup_model_pricing("my-model");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (PricingEntry{1.0, 2.0, 0.04, std::nullopt}));
  // The new entry replaces the old one as a whole: the 0.04 given earlier is gone, not merged into
  // the new prices.
  register_model_pricing("MY-MODEL-20250101", {3.0, 4.0});
  EXPECT_EQ(*lookup_model_pricing("acme/my-model"), (PricingEntry{3.0, 4.0}));
}

TEST(Registry, CompletionCost) {
  // Prices are per million tokens: 2.5 for one million input tokens plus half of 10.0 for 500,000
  // output tokens gives 7.5.
  EXPECT_DOUBLE_EQ(completion_cost({2.5, 10.0}, 1'000'000, 500'000), 7.5);
  EXPECT_EQ(completion_cost({2.5, 10.0}, 0, 0), 0.0);
}

TEST(Registry, ConcurrentLookupsAndRegistrations) {
  // Atomic because eight threads may set it at once; it is read after the joins.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number keeps the threads' keys apart, and i % 50 makes a thread rewrite its
        // 50 keys 40 times, so replacing runs alongside inserting and lookups.
        const std::string id = "conc-" + std::to_string(t) + "-" + std::to_string(i % 50);
        register_model_pricing(id, {static_cast<double>(i), 1.0});
        const auto e = lookup_model_pricing(id);
        // The output price is 1.0 in every registration here, so another value would mean a
        // damaged or foreign entry.
        if (!e || e->output_per_million != 1.0) bad = true;
        if (!lookup_model_pricing("gpt-4o")) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace vornex::pricing
