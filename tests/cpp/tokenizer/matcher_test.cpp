// The automaton that finds added tokens, against the plain search it replaces: for every position,
// the longest string that begins there.
#include "tokenizer/matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace vornex::tokenizer {
namespace {

/// Every position where a string begins, with the longest one (the first given among equals).
std::vector<LongestMatcher::Start> plain_search(const std::vector<std::string>& strings,
                                                std::string_view text) {
  // Slow but obvious reference: it tries each string at each byte, so its answer can be checked by
  // eye and serves as the expected value for the automaton.
  std::vector<LongestMatcher::Start> out;
  // Steps one byte at a time and never jumps past a match, so overlapping matches are all
  // reported. For {"abab", "bab", "ba"} on "ababab" the result is (0,4,0), (1,3,1), (2,4,0),
  // (3,3,1).
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::optional<LongestMatcher::Start> best;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      // The strict > keeps the first index when two strings are equal: "xy" given as 0 and 2 is
      // reported as 0. With >= the later duplicate would win.
      if (text.substr(at).starts_with(strings[i]) && (!best || strings[i].size() > best->length))
        best = LongestMatcher::Start{at, static_cast<std::uint32_t>(strings[i].size()),
                                     static_cast<std::uint32_t>(i)};
    }
    if (best) out.push_back(*best);
  }
  return out;
}

// Order and count matter as well as content, so both searches must list their matches by ascending
// position.
bool same(const std::vector<LongestMatcher::Start>& a,
          const std::vector<LongestMatcher::Start>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].at != b[i].at || a[i].length != b[i].length || a[i].index != b[i].index) return false;
  return true;
}

std::string show(const std::vector<LongestMatcher::Start>& v) {
  std::string out;
  for (const auto& s : v)
    out += "(" + std::to_string(s.at) + "," + std::to_string(s.length) + "," +
           std::to_string(s.index) + ")";
  return out;
}

TEST(LongestMatcher, FindsTheLongestStringAtEveryPosition) {
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    std::string text;
  };
  // In the first case the final "<abc" lacks its ">", so the search has to fall back from a partly
  // matched "<abc>" to "<ab", giving (12,3,2). In the multi-byte case positions and lengths are
  // bytes: "éé" matches at 10 with length 4.
  const std::vector<Case> cases = {
      {"prefixes of each other", {"<", "<a", "<ab", "<abc>"}, "x<abc><ab<a<<abc"},
      {"suffixes of each other", {"c>", "bc>", "abc>"}, "abc>bc>c>"},
      {"overlapping", {"abab", "bab", "ba"}, "ababab"},
      {"given twice: the first index", {"xy", "q", "xy"}, "xyxy"},
      {"multi-byte", {"é", "éé", "日本", "本語"}, "日本語 ééé"},
      {"nothing matches", {"zzz"}, "abc"},
      {"empty text", {"a"}, ""},
      {"no strings", {}, "abc"},
      {"a long run", {"a", std::string(100, 'a')}, std::string(250, 'a')},
  };
  for (const auto& c : cases) {
    const LongestMatcher m(c.strings);
    std::vector<LongestMatcher::Start> got;
    m.starts(c.text, got);
    const auto want = plain_search(c.strings, c.text);
    EXPECT_TRUE(same(got, want)) << c.what << "\n  got  " << show(got) << "\n  want " << show(want);
  }
}

TEST(LongestMatcher, AgreesWithThePlainSearchOnRandomSets) {
  // A two-letter alphabet makes every string overlap, prefix and suffix many others.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const char* alphabet = round % 3 == 0 ? "ab" : "abc";
    const std::size_t letters = round % 3 == 0 ? 2 : 3;
    // Between 1 and 40 strings of 1 to 7 letters, so no string is empty. Two letters allow only
    // 254 different strings of those lengths, which makes duplicates common and exercises the
    // first-index rule.
    std::vector<std::string> strings(1 + rng() % 40);
    for (auto& s : strings) {
      s.resize(1 + rng() % 7);
      for (char& ch : s) ch = alphabet[rng() % letters];
    }
    // The length runs from 0 to 199, so empty texts occur too.
    std::string text(rng() % 200, ' ');
    for (char& ch : text) ch = alphabet[rng() % letters];
    const LongestMatcher m(strings);
    std::vector<LongestMatcher::Start> got;
    m.starts(text, got);
    const auto want = plain_search(strings, text);
    // ASSERT stops at the first differing round, and the fixed seed makes that round come back on
    // the next run.
    ASSERT_TRUE(same(got, want)) << "round " << round << " text " << text << "\n  got  "
                                 << show(got) << "\n  want " << show(want);
  }
}

}  // namespace
}  // namespace vornex::tokenizer
