// Text helpers: ASCII and Unicode white space, base64, and fields of outside origin made safe for a
// log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vornex::base {

/// `s` without leading and trailing Unicode white space (the White_Space property: ASCII space
/// and controls 9 to 13, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view s);

/// `s` without leading and trailing ASCII white space (space, tab, LF, VT, FF, CR): the one trim
/// for settings, header values and signature texts.
std::string_view trim_ascii_space(std::string_view s);

/// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

/// The bytes of strict standard base64: padding required, canonical only (the bits below the last
/// byte zero), no white space. The error text names the offending symbol and its offset.
std::expected<std::string, std::string> base64_decode(std::string_view text);

/// How much of an outside text a log line shows.
inline constexpr std::size_t kLogFieldLimit = 300;

/// `text` (from a model, a server, a file) made fit for one log line: control characters and
/// backslashes escaped (\n, \t, \x1b, \\), invalid UTF-8 replaced, and cut after `limit` bytes
/// of the original with "… (N bytes)" giving the whole size.
std::string log_safe(std::string_view text, std::size_t limit = kLogFieldLimit);

}  // namespace vornex::base
