// UUIDs: 16 bytes, read from the simple, hyphenated, braced and URN text forms and
// written as 36 lower-case characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "serde/error.h"

namespace vornex::serde {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// Parses any accepted form; fails with "UUID parsing failed: ...".
  static Result<Uuid> parse(std::string_view text);
  /// A random (version 4) UUID.
  static Uuid random();
  /// The 36-character lower-case hyphenated form.
  std::string to_string() const;
  void append_to(std::string& out) const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace vornex::serde
