// The hand-written splitters give exactly the pieces of the patterns they stand for, on Oniguruma.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tokens/encodings.h"

namespace vornex::tokens {
namespace {

std::vector<std::string> pieces(const PatternSplitter& s, std::string_view text, bool by_pattern) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view p) { out.emplace_back(p); };
  if (by_pattern) {
    s.split_by_pattern(text, add);
  } else {
    s.split(text, add);
  }
  return out;
}

// Characters of every class the patterns tell apart: letters of each case category, marks,
// numbers of each kind, white space of each kind, newlines, slashes, apostrophes and the letters
// of the contractions in both cases, the long s, symbols, emoji and unassigned code points.
const char32_t kPalette[] = {
    'a',     'Z', 's', 'S', 't',  'T', 'r', 'R', 'e', 'E',  'v',  'V',  'm',  'M',
    'l',     'L', 'd', 'D', '\'', '0', '9', ' ', ' ', '\t', '\r', '\n', '\v', '\f',
    '/',     '!', '.', ',', '-',  '_', '(', '<', '|', '>',  '"',  '#',
    0x17F,    // long s
    0xDF,     // sharp s (Ll)
    0x1C5,    // Dž (Lt)
    0x2B0,    // modifier letter h (Lm)
    0x5D0,    // Hebrew alef (Lo)
    0x4E2D,   // CJK (Lo)
    0x3042,   // Hiragana (Lo)
    0x301,    // combining acute (Mn)
    0x903,    // Devanagari visarga (Mc)
    0x20DD,   // enclosing circle (Me)
    0x660,    // Arabic-Indic zero (Nd)
    0x2167,   // Roman numeral eight (Nl)
    0xBD,     // one half (No)
    0x85,     // next line (space)
    0xA0,     // no-break space
    0x2028,   // line separator
    0x3000,   // ideographic space
    0x200B,   // zero-width space (not white space)
    0xFEFF,   // BOM
    0x1F600,  // emoji
    0x1F3FD,  // skin tone modifier
    0x200D,   // zero-width joiner
    0xE000,   // private use
    0x378,    // unassigned
    0x410,    // Cyrillic capital A
    0x430,    // Cyrillic small a
    0x10400,  // Deseret capital (Lu outside the BMP)
};

TEST(FastSplit, MatchesThePatternOnRandomText) {
  for (const char* name : {"cl100k_base", "o200k_base", "o200k_harmony"}) {
    const PatternSplitter& splitter = encoding(name)->splitter();
    ASSERT_NE(splitter.rule(), FastRule::None) << name;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPalette) - 1);
    std::uniform_int_distribution<std::size_t> length(1, 24);
    std::uniform_int_distribution<std::uint32_t> any(1, 0x10FFFF);
    for (int round = 0; round < 100000; ++round) {
      std::string text;
      const std::size_t n = length(rng);
      for (std::size_t k = 0; k < n; ++k) {
        char32_t cp = rng() % 8 == 0 ? any(rng) : kPalette[pick(rng)];
        if (cp >= 0xD800 && cp < 0xE000) cp = 'x';
        vornex::base::utf8::append(text, cp);
      }
      ASSERT_EQ(pieces(splitter, text, false), pieces(splitter, text, true))
          << name << ": " << text;
    }
  }
}

TEST(FastSplit, MatchesThePatternOnEveryCodePoint) {
  // Each code point alone, after a letter, after a space and before a letter.
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const PatternSplitter& splitter = encoding(name)->splitter();
    for (char32_t cp = 1; cp < 0x110000; ++cp) {
      if (cp >= 0xD800 && cp < 0xE000) continue;
      std::string c;
      vornex::base::utf8::append(c, cp);
      for (const std::string& text : {c, "a" + c, "  " + c, c + "a", "'" + c + "x"}) {
        ASSERT_EQ(pieces(splitter, text, false), pieces(splitter, text, true))
            << name << ": U+" << std::hex << static_cast<std::uint32_t>(cp);
      }
    }
  }
}

}  // namespace
}  // namespace vornex::tokens
