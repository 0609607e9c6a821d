// UTF-8 validation shared by the text reader and the writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornex::serde {

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view text);

/// Appends the UTF-8 bytes of a code point (surrogates included, as the reader never
/// passes one).
void append_utf8(std::string& out, char32_t cp);

/// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vornex::serde
