// Unicode white space and log-safe forms of outside text.
#include "base/text.h"

#include "base/utf8.h"

namespace vornex::base {

namespace {

// Whether a white-space character starts at `i`; its width in bytes in `*width`.
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t* width) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // Reads 0 past the end of `s`. No test below accepts 0, so a character cut short at the end is
  // never taken for a space and nothing is read out of bounds.
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return *width = 2, true;
  *width = 3;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return true;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return true;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return true;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return true;
  return false;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty() && is_unicode_space_at(s, 0, &width)) s.remove_prefix(width);
  // Trailing: step back to the start of the last character and test it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx. The walk back ends at a lead byte, at the start
    // of the text, or four bytes from the end, the longest a UTF-8 character can be. For U+3000
    // (E3 80 80) it takes two steps.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4)
      --start;
    // The space found must reach exactly to the end: in C2 A0 80 the walk stops at C2 with width
    // 2, but three bytes remain, so the stray 80 is kept and trimming stops.
    if (!is_unicode_space_at(s, start, &width) || start + width != s.size()) break;
    s.remove_suffix(width);
  }
  return s;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(kSpace);
  // Past this check some character is not a space, so the search from the end cannot fail.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46, or "TWFu".
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero bits: "M" alone is 0x4D0000, giving 19 and 16, or "TQ==".
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group. Any other "=" falls through
      // to `value`, which gives -1 and the error.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a "=" was seen, only another may follow: "TQ=a" is refused at offset 3.
      if (pad > 0 || (v[k] = value(c)) < 0)
        return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                               ", offset " + std::to_string(i + k) + ".");
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // The bits dropped by padding must be zero, or several texts would decode to the same bytes:
    // "TQ==" gives 0x4D0000 and passes, "TR==" gives 0x4D1000 and is refused, naming the R at
    // offset 1.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return std::unexpected("Invalid last symbol " +
                             std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                             ", offset " + std::to_string(i + 3 - pad) + ".");
  }
  return out;
}

std::string log_safe(std::string_view text, std::size_t limit) {
  const bool cut = text.size() > limit;
  std::string_view shown = cut ? text.substr(0, utf8::floor_boundary(text, limit)) : text;
  // Declared outside the `if` because `shown` may point into it until the loop ends.
  std::string decoded;
  if (!utf8::valid(shown)) {
    decoded = utf8::decode_lossy(shown);
    shown = decoded;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(shown.size() + 24);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      // Without this, a backslash followed by n in the text would look the same as an escaped line
      // feed.
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xC2 && i + 1 < shown.size() &&
               static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(shown[i + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F): a terminal takes U+009B as an escape sequence's start.
      const unsigned char d = static_cast<unsigned char>(shown[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else {
      // Multi-byte characters pass through here byte by byte; their bytes are all 0x80 or above,
      // so no ASCII case can match inside one.
      out += static_cast<char>(c);
    }
  }
  // Added after the escaping, so the result can be longer than `limit`.
  if (cut) out += "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace vornex::base
