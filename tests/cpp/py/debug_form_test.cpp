// Number and text forms of the representation texts.
#include "py/debug_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vornex::py {
namespace {

// The rows sit on both sides of the points where the debug form changes notation: 1e-4 is written
// out but 1e-5 is not, and 9999999999999998.0 is written out but 1e16 is not. The plain form
// writes every finite row without an exponent and drops a trailing `.0`.
TEST(DebugForm, FloatsDebugAndPlain) {
  struct Row {
    double value;
    const char* debug;
    const char* plain;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {1.0, "1.0", "1"},
      {0.25, "0.25", "0.25"},
      {100.0, "100.0", "100"},
      {2.5, "2.5", "2.5"},
      {1e-5, "1e-5", "0.00001"},
      {2.5e-7, "2.5e-7", "0.00000025"},
      {1e-4, "0.0001", "0.0001"},
      {1e16, "1e16", "10000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1e20, "1e20", "100000000000000000000"},
      {123456.75, "123456.75", "123456.75"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {-3.5, "-3.5", "-3.5"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const Row& r : rows) {
    // Texts are compared because equality of doubles could not tell -0.0 from 0.0 or match NaN.
    EXPECT_EQ(debug_f64(r.value), r.debug) << r.debug;
    EXPECT_EQ(plain_f64(r.value), r.plain) << r.plain;
  }
  // Single precision keeps its own shortest digits.
  EXPECT_EQ(debug_f32(0.7f), "0.7");
  EXPECT_EQ(debug_f32(1.0f), "1.0");
  EXPECT_EQ(debug_f32(1e-5f), "1e-5");
}

TEST(DebugForm, QuotedTextEscapes) {
  EXPECT_EQ(quoted_form("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_form("\t\r\n"), R"("\t\r\n")");
  // The explicit length is needed, since a string built from the bare literal would end before the
  // zero byte.
  EXPECT_EQ(quoted_form(std::string("\0", 1)), R"("\0")");
  EXPECT_EQ(quoted_form("\x01\x7f"), R"("\u{1}\u{7f}")");
  // Printable non-ASCII and the single quote stand as themselves.
  EXPECT_EQ(quoted_form("it's caf\xc3\xa9 \xe2\x82\xac"), "\"it's caf\xc3\xa9 \xe2\x82\xac\"");
  // A combining mark, a C1 control and a zero-width space are escaped.
  EXPECT_EQ(quoted_form("e\xcc\x81"), R"("e\u{301}")");
  // Two UTF-8 bytes give one escape, because escapes stand for code points and not for bytes.
  EXPECT_EQ(quoted_form("\xc2\x85"), R"("\u{85}")");
  EXPECT_EQ(quoted_form("\xe2\x80\x8b"), R"("\u{200b}")");
}

TEST(DebugForm, PreviewCountsCharactersNotBytes) {
  std::string euro;
  for (int i = 0; i < 50; ++i) euro += "\xe2\x82\xac";
  // Each euro sign takes three bytes, so 40 characters are 120 bytes.
  EXPECT_EQ(text_preview(euro, 40).size(), 120u);
  // The cut leaves no ellipsis or other sign that text was dropped.
  EXPECT_EQ(text_preview(std::string(41, 'a'), 40), std::string(40, 'a'));
  EXPECT_EQ(text_preview(std::string(40, 'a'), 40), std::string(40, 'a'));
  EXPECT_EQ(text_preview("", 40), "");
}

}  // namespace
}  // namespace vornex::py
