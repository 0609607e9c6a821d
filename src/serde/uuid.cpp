// UUID text forms and the messages of their parser.
#include "serde/uuid.h"

#include <cstring>
#include <random>

namespace vornex::serde {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(char c) {
  return hex_value(c) >= 0;
}

Error failed(std::string detail) {
  return Error::custom("UUID parsing failed: " + detail);
}

// Explains why `input` is not a UUID, in the order the checks are made.
Error explain(std::string_view input) {
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // Wrappers are stripped before the checks, and offset remembers how many bytes went, so that
  // reported positions refer to the whole input.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    // The length is taken from the lead byte so that the message quotes a whole character and not
    // one byte of it. The min below stops at the end of the body if the character is cut short.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 || (c != '-' && !is_hex(static_cast<char>(c)))) {
      std::string ch(body.substr(i, std::min(len, body.size() - i)));
      return failed(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" +
          ch + "` at " + std::to_string(i + offset + 1));
    }
    if (c == '-') {
      // Only the first four positions are stored, but counting goes on so that the group count
      // message is right for any number of hyphens.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    }
    i += len;
  }
  // All characters are hex digits by now, and 32 of them would have parsed, so the length must be
  // wrong. Empty input ends here with "found 0". Wrapped input without hyphens instead reports one
  // group.
  if (hyphens == 0 && simple)
    return failed("invalid length: expected length 32 for simple format, found " +
                  std::to_string(input.size()));
  if (hyphens != 4)
    return failed("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Each hyphen must sit just before the next group's start. If the first is at index 7, group 0
    // has 7 digits where 8 are expected. Groups before g have passed, so the subtraction below
    // cannot wrap.
    if (bounds[g] != starts[g + 1] - 1)
      return failed("invalid group length in group " + std::to_string(g) + ": expected " +
                    std::to_string(lengths[g]) + ", found " +
                    std::to_string(bounds[g] - starts[g]));
  }
  return failed("invalid group length in group 4: expected 12, found " +
                std::to_string(body.size() - starts[4]));
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  // The length is tested first, so the fixed indexes here and in the loop stay in bounds.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a hyphen position. A
    // hyphen anywhere else fails as a non-hex digit.
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

bool parse_simple(std::string_view s, Uuid& out) {
  if (s.size() != 32) return false;
  for (std::size_t b = 0; b < 16; ++b) {
    int hi = hex_value(s[2 * b]), lo = hex_value(s[2 * b + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// The length selects the one form to try: 32 plain, 36 hyphenated, 38 in braces, 45 with the URN
// prefix. The slower search for a reason runs only on failure, and a partly filled result is never
// returned.
Result<Uuid> Uuid::parse(std::string_view text) {
  Uuid out;
  bool ok = false;
  if (text.size() == 32) {
    ok = parse_simple(text, out);
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, out);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_hyphenated(text.substr(1, 36), out);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    ok = parse_hyphenated(text.substr(9), out);
  }
  if (ok) return out;
  return std::unexpected(explain(text));
}

Uuid Uuid::random() {
  // One generator per thread, its whole seed drawn from the system's entropy source: seeded from a single
  // 32-bit value, generators in different threads or processes would repeat each other's ids.
  thread_local std::mt19937_64 rng = [] {
    // Runs once per thread, on its first call; later calls only advance that thread's generator,
    // so no lock is needed.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  const std::uint64_t words[2] = {rng(), rng()};
  Uuid u;
  std::memcpy(u.bytes.data(), words, sizeof words);
  // Sets the version digit to 4 and the top two bits of byte 8 to binary 10, as a random UUID
  // requires. AB in byte 6 becomes 4B, FF in byte 8 becomes BF, and 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping. The text is always 36
    // lowercase characters, added after whatever the string already holds.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace vornex::serde
