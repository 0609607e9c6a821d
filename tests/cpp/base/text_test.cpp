// Unicode white-space trimming.
#include "base/text.h"

#include <gtest/gtest.h>

namespace vornex::base {
namespace {

TEST(Text, TrimUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0"
       "x"
       "\xE3\x80\x80",
       "x"},  // U+00A0, U+3000
      {"\xE2\x80\xAF"
       "x"
       "\xE2\x80\x8A",
       "x"},  // U+202F, U+200A
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // U+200B is not white space
      {"x\xC3\xA0", "x\xC3\xA0"},  // à ends in 0xA0 but is a letter
      {"\xE1\x9A\x80\xE2\x81\x9F\xC2\x85", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << in;
}

}  // namespace
}  // namespace vornex::base
