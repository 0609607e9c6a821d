// UUID minting, formatting and parsing.
#include "core/uuid.h"

#include <random>

#include <fmt/format.h>

namespace vornex::core {
namespace {

// Returns -1 for anything but a hex digit, so callers must test for it before combining digits
// into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string fail(std::string_view why) { return fmt::format("UUID parsing failed: {}", why); }

// Thread-local engine seeded once from the OS; UUIDs only need to be unique, not secret.
std::mt19937_64& rng() {
  // Each thread has its own engine, so drawing numbers needs no lock.
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return engine;
}

}  // namespace

Uuid Uuid::random() {
  Uuid u;
  std::uint64_t a = rng()(), b = rng()();
  // Shifting takes the highest byte first, so the layout does not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) u.bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) u.bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  // Sets the version and variant bits of a version 4 UUID: the high half of byte 6 becomes 4, and
  // the top two bits of byte 8 become 10. The other 122 bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

// `out` must have room for 36 characters; no terminating null is written.
void Uuid::write_to(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHex[bytes[i] >> 4];
    out[pos++] = kHex[bytes[i] & 0xf];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  write_to(s.data());
  return s;
}

// The length alone selects the form: 45 with the URN prefix, 38 in braces, 36 hyphenated, 32 plain
// digits. The first two are cut down to their 36-character body and share the hyphenated path.
std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (text.size() == 45) {
    if (!text.starts_with("urn:uuid:")) return std::unexpected(fail("invalid URN prefix: expected `urn:uuid:`"));
    body = text.substr(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}')
      return std::unexpected(fail("invalid braces: expected `{` and `}` around the hyphenated form"));
    body = text.substr(1, 36);
  } else if (text.size() != 32 && text.size() != 36) {
    return std::unexpected(fail(fmt::format("invalid length: expected length 32 for simple format, found {}",
                                            text.size())));
  }
  // Counts the characters before the body, so that errors give positions in the caller's text: 9
  // for the URN form, 38 - 36 - 1 = 1 for braces, otherwise 0.
  const std::size_t offset = text.size() - body.size() - (text.size() == 38 ? 1 : 0);
  Uuid u;
  if (body.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      if (hex_value(body[i]) < 0)
        return std::unexpected(fail(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                                                "followed by [0-9a-fA-F-], found `{}` at {}",
                                                body[i], offset + i + 1)));
    }
    for (int i = 0; i < 16; ++i)
      u.bytes[i] = static_cast<std::uint8_t>(hex_value(body[2 * i]) << 4 | hex_value(body[2 * i + 1]));
    return u;
  }
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (char c : body) groups += c == '-';
  // Exactly four hyphens are required, so the loop below finds one after each group but the last.
  if (groups != 5)
    return std::unexpected(fail(fmt::format("invalid group count: expected 5, found {}", groups)));
  std::size_t pos = 0;
  int byte = 0;
  for (int g = 0; g < 5; ++g) {
    std::size_t end = body.find('-', pos);
    if (end == std::string_view::npos) end = body.size();
    // The fixed lengths are even and add up to 32 digits, so the pairs below stay inside their
    // group and fill exactly 16 bytes.
    if (end - pos != kGroupLen[g])
      return std::unexpected(fail(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                              kGroupLen[g], end - pos)));
    // The whole group is checked before it is converted, so no -1 from hex_value gets into a byte.
    for (std::size_t i = pos; i < end; ++i) {
      if (hex_value(body[i]) < 0)
        return std::unexpected(fail(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                                                "followed by [0-9a-fA-F-], found `{}` at {}",
                                                body[i], offset + i + 1)));
    }
    for (std::size_t i = pos; i < end; i += 2)
      u.bytes[byte++] = static_cast<std::uint8_t>(hex_value(body[i]) << 4 | hex_value(body[i + 1]));
    pos = end + 1;
  }
  return u;
}

}  // namespace vornex::core
