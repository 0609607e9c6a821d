// Text under normalisation: the working string with, for every byte of it, the byte range of the
// input it came from, so token offsets always point into the caller's text. Plus the Unicode
// character classes the tokenizer components test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace vornex::tokenizer {

/// A byte range [first, second) of the original input.
using Span = std::pair<std::uint32_t, std::uint32_t>;

/// Decodes the UTF-8 character at `text[at]` (the text is valid UTF-8) and advances `at`.
char32_t next_char(std::string_view text, std::size_t& at);
/// The byte length of the UTF-8 character that starts with `lead`.
inline std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

/// `text` with one span per byte. Every character's bytes share one span.
struct NormalizedText {
  std::string text;
  std::vector<Span> spans;

  /// `original` unchanged; its spans start at `base` (its position in the whole input).
  static NormalizedText from_original(std::string_view original, std::uint32_t base);

  /// The bytes [start, end) of the working string, with their spans.
  NormalizedText slice(std::size_t start, std::size_t end) const;
  /// The original range of the working bytes [start, end); an empty range maps to the position
  /// just after the byte before it (or to the start of the text).
  Span original(std::size_t start, std::size_t end) const;
  bool empty() const { return text.empty(); }

  /// Rebuilds the text character by character: `f(c, out)` appends the replacement of `c` (none
  /// removes it), and every appended character takes `c`'s span.
  template <class F>
  void map_chars(F&& f) {
    NormalizedText next;
    next.text.reserve(text.size());
    next.spans.reserve(text.size());
    std::u32string out;
    std::size_t at = 0;
    while (at < text.size()) {
      const Span span = spans[at];
      const char32_t c = next_char(text, at);
      out.clear();
      f(c, out);
      for (char32_t r : out) next.push(r, span);
    }
    *this = std::move(next);
  }
  /// Appends `c` with `span`.
  void push(char32_t c, Span span) {
    const std::size_t before = text.size();
    base::utf8::append(text, c);
    spans.insert(spans.end(), text.size() - before, span);
  }
};

// Character classes, over ICU's Unicode data.
bool is_whitespace(char32_t c);       // White_Space
bool is_punctuation(char32_t c);      // general category P*
bool is_control_like(char32_t c);     // general category C* (Cc, Cf, Cs, Co, Cn)
bool is_alphanumeric(char32_t c);     // Alphabetic or Numeric
bool is_word_char(char32_t c);        // a regex's \w: Alphabetic, M*, Nd, Pc or Join_Control
bool is_nonspacing_mark(char32_t c);  // general category Mn
bool is_cjk_ideograph(char32_t c);
bool is_numeric(char32_t c);  // general category N*
/// The full lower-case mapping of one character (no context), appended to `out`.
void append_lowercase(char32_t c, std::u32string& out);

}  // namespace vornex::tokenizer
