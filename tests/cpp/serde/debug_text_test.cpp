// The one debug quoting of strings, which messages and reprs all use.
#include "serde/debug_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stands
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u{200b}b")"},             // zero-width space
      {"e\xcc\x81", R"("e\u{301}")"},  // combining accent
      {"\xc2\x85", R"("\u{85}")"},     // C1 control
      // Bytes that are not UTF-8 are escaped, so the form is always text: a stray byte, a
      // lead byte cut short, a bad continuation, an overlong form and an encoded surrogate.
      {"bad\xff", R"("bad\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},  // a good character after a bad byte stands
  };
  for (const Case& c : cases) EXPECT_EQ(vornex::serde::debug_quoted(c.text), c.quoted) << c.text;
}

}  // namespace
