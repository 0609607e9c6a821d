// Strings in the debug form every message and repr quotes them in.
#pragma once

#include <string>
#include <string_view>

namespace vornex::serde {

/// Appends `text` between double quotes: quotes and backslashes escaped, "\\n", "\\r", "\\t",
/// "\\0", other control characters and invisible or combining code points as "\\u{hex}";
/// bytes that are not UTF-8 stand as they are.
void append_debug_quoted(std::string& out, std::string_view text);

/// `text` between double quotes, as `append_debug_quoted` writes it.
std::string debug_quoted(std::string_view text);

}  // namespace vornex::serde
