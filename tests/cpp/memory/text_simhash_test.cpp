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

// Values the per-character implementation gave, so that the in-place one stays bit-identical:
// multi-byte text, final sigma, ill-formed UTF-8 (read as U+FFFD), a NUL byte, encoded surrogates,
// characters whose lower case is longer, other whitespace, one and two code points, long runs.
TEST(TextSimhash, SameValuesAsBefore) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"naïve café résumé", 0xd799a212d8e004abULL},
      {"ΟΔΟΣ σοφός ΣΟΦΟΣ", 0x1a94bed6643b177eULL},
      {"中文字符 日本語", 0x661a701480404ac7ULL},
      {"emoji 😀 🚀!", 0x2a3ca33834412a0dULL},
      {"a\xff"
       "b\xc3 z",
       0x0cb3f30880020aacULL},
      {std::string("nul\0byte here", 13), 0x428b18197d637df8ULL},
      {"\xed\xa0\x80 lone surrogate", 0x820a8f1961c24cc7ULL},
      {"İstanbul ß ẞ ﬁ", 0x4ee7521d1505fbd5ULL},
      {"tab\tand\u3000ideographic\u00a0nbsp", 0x52f73b19004fa28eULL},
      {"😀", 0xfeff073875020288ULL},
      {"\xff\xfe", 0x6f6d661b9658624aULL},
      {std::string(1000, 'x') + " " + std::string(999, 'y'), 0xbfb7b0190129168fULL},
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
