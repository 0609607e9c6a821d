#include "memory/text_simhash.h"

#include <gtest/gtest.h>

namespace vornex::memory {
namespace {

TEST(TextSimhash, KnownValues) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"A", 0xaf63dc4c8601ec8cULL},
      {"ab", 0xaf63dc4c8601e084ULL},
      {"abc", 0xe71fa2190541574bULL},
      {"Hello World", 0x1258f51921a9e33fULL},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_simhash(text), want) << text;
}

TEST(TextSimhash, CaseAndUnicode) {
  EXPECT_EQ(text_simhash("The Quick BROWN fox"), text_simhash("the quick brown fox"));
  // Full lower-casing with the final sigma: a word-final capital sigma becomes ς.
  EXPECT_EQ(text_simhash("ΟΔΟΣ ΟΔΟΣ"), text_simhash("οδος οδος"));
  EXPECT_NE(text_simhash("ΟΔΟΣ ΟΔΟΣ"), text_simhash("οδοσ οδοσ"));
  // Whitespace of another kind keeps the words but changes trigrams.
  EXPECT_NE(text_simhash("hello world"), text_simhash("hello\u3000world"));
  EXPECT_DOUBLE_EQ(text_simhash_similarity(5, 5), 1.0);
  EXPECT_DOUBLE_EQ(text_simhash_similarity(0, ~0ULL), 0.0);
}

}  // namespace
}  // namespace vornex::memory
