// A 128-bit UUID: random version-4 minting, the 36-character text form and the text forms readers accept.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vornex::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// A fresh random version-4 UUID (RFC 4122 variant).
  static Uuid random();

  /// Parses 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces or behind "urn:uuid:".
  /// The error text begins "UUID parsing failed: " and names the fault.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  /// The 36-character lower-case hyphenated form.
  std::string to_string() const;

  /// Writes the 36-character form into `out` (which must have room for 36 characters).
  void write_to(char* out) const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

}  // namespace vornex::core
