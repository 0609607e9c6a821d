// Debug-form writers shared by every engine value the binding layer shows.
#include "py/debug_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace vornex::py {

namespace {

/// Code points shown as "\\u{...}": controls, format characters, combining (grapheme
/// extending) marks, separators, private-use and non-characters. A short table of the
/// ranges that matter in practice; every other character stands as itself.
constexpr std::pair<char32_t, char32_t> kEscaped[] = {
    {0x80, 0x9f},       {0xad, 0xad},       {0x300, 0x36f},     {0x483, 0x489},     {0x591, 0x5bd},
    {0x5bf, 0x5bf},     {0x5c1, 0x5c2},     {0x5c4, 0x5c5},     {0x5c7, 0x5c7},     {0x600, 0x605},
    {0x610, 0x61a},     {0x61c, 0x61c},     {0x64b, 0x65f},     {0x670, 0x670},     {0x6d6, 0x6dd},
    {0x6df, 0x6e4},     {0x6e7, 0x6e8},     {0x6ea, 0x6ed},     {0x70f, 0x70f},     {0x180b, 0x180f},
    {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},
    {0x20d0, 0x20ff},   {0xd800, 0xf8ff},   {0xfe00, 0xfe0f},   {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},
    {0xfff0, 0xfffb},   {0xfffe, 0xffff},   {0xe0000, 0xe007f}, {0xe0100, 0xe01ef}, {0xf0000, 0x10ffff},
};

bool escaped(char32_t c) {
  for (auto [lo, hi] : kEscaped) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

/// Length of the UTF-8 sequence starting with `lead`, 0 for a byte that cannot start one.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

/// Sign, significant digits and decimal exponent of the shortest round-trip form.
struct Decimal {
  bool negative = false;
  std::string digits;  // "12345"
  int exponent = 0;    // value = d.dddd * 10^exponent
};

template <typename F>
Decimal decompose(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.exponent = std::stoi(std::string(text.substr(e + 1)));
  return d;
}

/// The digits without exponent; `point_zero` adds ".0" to integral values.
std::string fixed(const Decimal& d, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  int before = d.exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(d.digits.size());
  if (before <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before), '0');
    out += d.digits;
  } else if (before >= count) {
    out += d.digits;
    out.append(static_cast<std::size_t>(before - count), '0');
    if (point_zero) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(before));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(before));
  }
  return out;
}

template <typename F>
std::string debug_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  Decimal d = decompose(value);
  F magnitude = std::fabs(value);
  if (magnitude >= F(1e16) || (magnitude != 0 && magnitude < F(1e-4))) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  return fixed(d, true);
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    std::size_t n = utf8_length(c);
    if (n <= 1 || i + n > text.size()) {  // ASCII, or a byte that is not valid UTF-8: as it is
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = c & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (escaped(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else out.append(text.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

std::string quoted_form(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

std::string debug_f64(double value) { return debug_float(value); }
std::string debug_f32(float value) { return debug_float(value); }

std::string plain_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fixed(decompose(value), false);
}

std::string_view text_preview(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) {
    std::size_t len = utf8_length(static_cast<unsigned char>(text[i]));
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, std::min(i, text.size()));
}

DebugRecord& DebugRecord::raw(std::string_view name, std::string_view debug_form) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_form;
  return *this;
}

DebugRecord& DebugRecord::text(std::string_view name, std::string_view value) {
  std::string quoted;
  append_debug_quoted(quoted, value);
  return raw(name, quoted);
}

DebugRecord& DebugRecord::optional_text(std::string_view name,
                                        const std::optional<std::string>& value) {
  if (!value) return raw(name, "None");
  std::string form = "Some(";
  append_debug_quoted(form, *value);
  form += ")";
  return raw(name, form);
}

std::string DebugRecord::finish() const { return any_ ? out_ + " }" : out_; }

std::string debug_tuple_variant(std::string_view name, std::string_view message, bool pretty) {
  std::string out(name);
  out += pretty ? "(\n    " : "(";
  append_debug_quoted(out, message);
  out += pretty ? ",\n)" : ")";
  return out;
}

}  // namespace vornex::py
