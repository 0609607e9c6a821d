// Strings and durations in the debug form every message and repr shows them in.
#include "serde/debug_text.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/utf8.h"

namespace vornex::serde {
namespace {

// Writes `whole` and, when not zero, the `digits`-digit fraction `frac` with trailing zeros
// trimmed.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, std::size_t digits,
                          std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, digits - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

/// Code points shown as "\\u{...}": controls, format characters, combining (grapheme
/// extending) marks, separators, private-use and non-characters. A short table of the
/// ranges that matter in practice; every other character stands as itself.
constexpr std::pair<char32_t, char32_t> kEscaped[] = {
    {0x80, 0x9f},     {0xad, 0xad},     {0x300, 0x36f},     {0x483, 0x489},     {0x591, 0x5bd},
    {0x5bf, 0x5bf},   {0x5c1, 0x5c2},   {0x5c4, 0x5c5},     {0x5c7, 0x5c7},     {0x600, 0x605},
    {0x610, 0x61a},   {0x61c, 0x61c},   {0x64b, 0x65f},     {0x670, 0x670},     {0x6d6, 0x6dd},
    {0x6df, 0x6e4},   {0x6e7, 0x6e8},   {0x6ea, 0x6ed},     {0x70f, 0x70f},     {0x180b, 0x180f},
    {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},
    {0x20d0, 0x20ff}, {0xd800, 0xf8ff}, {0xfe00, 0xfe0f},   {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},
    {0xfff0, 0xfffb}, {0xfffe, 0xffff}, {0xe0000, 0xe007f}, {0xe0100, 0xe01ef}, {0xf0000, 0x10ffff},
};

bool escaped(char32_t c) {
  for (auto [lo, hi] : kEscaped) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

void append_unicode_escape(std::string& out, std::uint32_t cp) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out.append(buf, static_cast<std::size_t>(n));
}

void append_byte_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xf]);
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_unicode_escape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = base::utf8::sequence_length(c);
    if (n <= 1 || i + n > text.size() || !base::utf8::valid(text.substr(i, n))) {
      // Not UTF-8 (a file name on a disk that does not use it): the byte as \xNN, so the form
      // stays text and reads like Python's own escape of such a byte.
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    char32_t cp = c & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (escaped(cp))
      append_unicode_escape(out, static_cast<std::uint32_t>(cp));
    else
      out.append(text.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

std::string format_duration_short(std::chrono::nanoseconds d) {
  const std::uint64_t ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace vornex::serde
