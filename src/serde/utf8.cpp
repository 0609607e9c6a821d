// UTF-8 validation and encoding.
#include "serde/utf8.h"

#include <cstdint>
#include <string>

namespace vornex::serde {

namespace {

// Length (1 to 4) of the well-formed sequence at p[i]; 0 when it is not well-formed, with
// `incomplete` set when the bytes present are a valid start the input cuts short.
std::size_t sequence_length(const std::uint8_t* p, std::size_t i, std::size_t n, bool& incomplete) {
  // The caller must ensure i < n, as the lead byte is read without a check.
  const std::uint8_t c = p[i];
  if (c < 0x80) return 1;
  std::size_t len;
  // The second byte's range excludes overlongs, surrogates and code points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c == 0xe0) { len = 3; lo = 0xa0; }
  else if (c == 0xed) { len = 3; hi = 0x9f; }
  else if (c >= 0xe1 && c <= 0xef) len = 3;
  else if (c == 0xf0) { len = 4; lo = 0x90; }
  else if (c == 0xf4) { len = 4; hi = 0x8f; }
  else if (c >= 0xf1 && c <= 0xf3) len = 4;
  else return 0;
  // Bytes are judged in order, so a wrong byte wins over a short input: E2 82 at the end is
  // incomplete, while E2 28 is invalid even if nothing follows.
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n) {
      incomplete = true;
      return 0;
    }
    const std::uint8_t b = p[i + k];
    // Only the second byte has a narrowed range. ED A0 fails here because A0 is above 9F, which
    // keeps surrogates out.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  return len;
}

}  // namespace

std::string Utf8Fault::message() const {
  return (incomplete ? "incomplete utf-8 byte sequence from index " : "invalid utf-8 sequence from index ") +
         std::to_string(index);
}

// Walks sequence by sequence and stops at the first fault. The index is that of the lead byte, not
// of the byte that broke the sequence: "a" followed by E2 82 reports index 1, incomplete.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    bool incomplete = false;
    const std::size_t len = sequence_length(p, i, n, incomplete);
    if (len == 0) return Utf8Fault{i, incomplete};
    i += len;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view text) { return !find_utf8_fault(text); }

// Picks the shortest form by range, then puts six bits in each continuation byte: U+20AC becomes
// E2 82 AC. The code point is not checked, so it must be at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Judges the lead byte alone. C0, C1 and F5 upward give 0, but a nonzero length does not mean that
// the following bytes are present or valid; find_utf8_fault checks those.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace vornex::serde
