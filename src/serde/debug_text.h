// Strings and durations in the debug form every message and repr shows them in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vornex::serde {

/// Appends `text` between double quotes: quotes and backslashes escaped, "\\n", "\\r", "\\t",
/// "\\0", other control characters and invisible or combining code points as "\\u{hex}";
/// a byte that is not part of well-formed UTF-8 as "\\xhh".
void append_debug_quoted(std::string& out, std::string_view text);

/// `text` between double quotes, as `append_debug_quoted` writes it.
std::string debug_quoted(std::string_view text);

/// A duration in its short form: 30s, 1.5s, 250ms, 12.5µs, 7ns (a negative one as 0ns).
std::string format_duration_short(std::chrono::nanoseconds d);

}  // namespace vornex::serde
