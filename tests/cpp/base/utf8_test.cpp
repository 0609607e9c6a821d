// The one lossy UTF-8 rule: one U+FFFD per maximal invalid subpart.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vornex::base::utf8 {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(Utf8, LossyDecodingTable) {
  // The cases of the Unicode standard's table "U+FFFD for maximal subparts" and their kin.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82"
       "A",
       rep(1) + "A"},                // a cut 3-byte sequence: one
      {"\x80\x80", rep(2)},          // stray continuations: one each
      {"\xC0\xAF", rep(2)},          // overlong lead: each byte
      {"\xED\xA0\x80", rep(3)},      // a surrogate: each byte
      {"\xF4\x90\x80\x80", rep(4)},  // above U+10FFFF: each byte
      {"\xF0\x9F\x98", rep(1)},      // cut at the end: one
      {"a\xFF"
       "b",
       "a" + rep(1) + "b"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(decode_lossy(in), want) << testing::PrintToString(in);
    EXPECT_EQ(valid(in), in == want) << testing::PrintToString(in);
  }
}

TEST(Utf8, FirstFault) {
  const std::tuple<std::string, std::size_t, bool> faults[] = {
      {"ab\xFF", 2, false},
      {"\xC0\xAF", 0, false},       // overlong
      {"x\xED\xA0\x80", 1, false},  // a surrogate
      {"\xF4\x90\x80\x80", 0, false},
      {"ok\xE2\x82", 2, true},  // cut at the end
      {"\xE2\x82"
       "A",
       0, false},
  };
  for (const auto& [in, index, incomplete] : faults) {
    auto fault = find_fault(in);
    ASSERT_TRUE(fault) << testing::PrintToString(in);
    EXPECT_EQ(fault->index, index) << testing::PrintToString(in);
    EXPECT_EQ(fault->incomplete, incomplete) << testing::PrintToString(in);
  }
  EXPECT_FALSE(find_fault("a\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(find_fault("ab\xFF")->message(), "invalid utf-8 sequence from index 2");
  EXPECT_EQ(find_fault("ok\xE2\x82")->message(), "incomplete utf-8 byte sequence from index 2");
}

TEST(Utf8, AppendAndSequenceLength) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "a"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    append(out, cp);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(sequence_length(static_cast<unsigned char>(out[0])), bytes.size());
  }
  for (unsigned char lead : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF})
    EXPECT_EQ(sequence_length(lead), 0u);
}

TEST(Utf8, BoundariesAndPrefixes) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €
  EXPECT_EQ(floor_boundary(s, 2), 1u);
  EXPECT_EQ(floor_boundary(s, 3), 3u);
  EXPECT_EQ(floor_boundary(s, 5), 3u);
  EXPECT_EQ(floor_boundary(s, 99), s.size());
  EXPECT_EQ(prefix_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(prefix_chars(s, 9), s);
}

}  // namespace
}  // namespace vornex::base::utf8
