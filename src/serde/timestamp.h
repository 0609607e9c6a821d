// UTC instants: read from RFC 3339 text with any offset, written in RFC 3339 form with
// the suffix "Z" and a fraction of 3, 6 or 9 digits only when needed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "serde/error.h"

namespace vornex::serde {

struct Timestamp {
  /// Seconds since 1970-01-01T00:00:00Z.
  std::int64_t seconds = 0;
  /// Nanoseconds within the second; 1,000,000,000 or more marks a leap second (the
  /// 60th second of its minute).
  std::uint32_t nanos = 0;

  static Timestamp from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t);
  static Timestamp now();
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;

  /// Parses RFC 3339 text ("2024-03-01T10:00:00+02:00"; also "t" or a space for "T", "z" or
  /// "UTC" in any case for "Z", "+0200" for "+02:00"), converting to UTC; fails with
  /// the date-time parser's messages ("premature end of input", "trailing input", ...).
  static Result<Timestamp> parse_rfc3339(std::string_view text);

  auto operator<=>(const Timestamp&) const = default;
};

/// Appends the RFC 3339 UTC text of an instant ("2025-01-02T03:04:05.678Z").
void datetime_to_rfc3339(const Timestamp& t, std::string& out);
std::string to_rfc3339(const Timestamp& t);
/// The same text with the offset "+00:00" in place of "Z", as Python-facing properties show it.
std::string to_rfc3339_offset(const Timestamp& t);

}  // namespace vornex::serde
