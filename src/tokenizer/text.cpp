// UTF-8 helpers, the aligned working text and the character classes.
#include "tokenizer/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace vornex::tokenizer {

// Decodes UTF-8, keeps working text tied to the input bytes it came from, and sorts characters
// into classes. from_original gives every byte the span of its whole character; slice carries
// those spans along, and original turns a working range back into an input range. The class tests
// answer ASCII directly where that is simple and otherwise ask ICU. The decoding relies on valid
// UTF-8, which encode_one checks first.
char32_t next_char(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  const std::size_t n = utf8_length(b0);
  // The mask strips the length bits of the lead byte. For C3 A9, n = 2 and c starts as 3, then (3
  // << 6) | 0x29 gives U+00E9.
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n && at + i < text.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  at += n;
  return c;
}

// With base 10, a one-byte character followed by a two-byte one gets the spans {10, 11}, {11, 13},
// {11, 13}.
NormalizedText NormalizedText::from_original(std::string_view original, std::uint32_t base) {
  NormalizedText t;
  t.text.assign(original);
  t.spans.resize(original.size());
  std::size_t at = 0;
  while (at < original.size()) {
    const std::size_t n = utf8_length(static_cast<unsigned char>(original[at]));
    const Span span{base + static_cast<std::uint32_t>(at),
                    base + static_cast<std::uint32_t>(std::min(at + n, original.size()))};
    for (std::size_t i = at; i < at + n && i < original.size(); ++i) t.spans[i] = span;
    at += n;
  }
  return t;
}

// Needs start <= end <= text.size(). The spans still count from the start of the whole input, not
// of the slice.
NormalizedText NormalizedText::slice(std::size_t start, std::size_t end) const {
  NormalizedText t;
  t.text.assign(text, start, end - start);
  t.spans.assign(spans.begin() + static_cast<std::ptrdiff_t>(start),
                 spans.begin() + static_cast<std::ptrdiff_t>(end));
  return t;
}

Span NormalizedText::original(std::size_t start, std::size_t end) const {
  // A range that cuts through a character widens to the whole of it, as all its bytes share one
  // span.
  if (start < end) return {spans[start].first, spans[end - 1].second};
  if (start > 0 && start <= spans.size()) return {spans[start - 1].second, spans[start - 1].second};
  if (!spans.empty()) return {spans[0].first, spans[0].first};
  return {0, 0};
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_control_like(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_C_MASK) != 0;
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case: 0x41 becomes 0x61.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_word_char(char32_t c) {
  if (c < 0x80)
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL) ||
         (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_numeric(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_nonspacing_mark(char32_t c) {
  return c >= 0x300 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lowercase(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // ICU works in UTF-16, where a character above U+FFFF takes two units.
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
  // When the mapping fails or doesn't fit, the character is kept as it is.
  if (U_FAILURE(status) || len > 8) {
    out.push_back(c);
    return;
  }
  // The result may hold several characters or surrogate pairs, so it is read back by code point.
  for (int32_t i = 0; i < len;) {
    UChar32 r;
    U16_NEXT(dst, i, len, r);
    out.push_back(static_cast<char32_t>(r));
  }
}

}  // namespace vornex::tokenizer
