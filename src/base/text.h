// Text helpers: Unicode white space, base64, and fields of outside origin made safe for a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vornex::base {

/// `s` without leading and trailing Unicode white space (the White_Space property: ASCII space
/// and controls 9 to 13, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view s);

/// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);

/// How much of an outside text a log line shows.
inline constexpr std::size_t kLogFieldLimit = 300;

/// `text` (from a model, a server, a file) made fit for one log line: control characters and
/// backslashes escaped (\n, \t, \x1b, \\), invalid UTF-8 replaced, and cut after `limit` bytes
/// of the original with "… (N bytes)" giving the whole size.
std::string log_safe(std::string_view text, std::size_t limit = kLogFieldLimit);

}  // namespace vornex::base
