// Small UTF-8 helpers: validity, lossy decoding, character boundaries and character prefixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornex::llm::utf8 {

/// True when `s` is well-formed UTF-8.
bool valid(std::string_view s);

/// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decode_lossy(std::string_view s);

/// The largest character boundary of the well-formed text `s` that is not above `limit`.
std::size_t floor_boundary(std::string_view s, std::size_t limit);

/// The first `count` characters (Unicode scalar values) of the well-formed text `s`.
std::string_view prefix_chars(std::string_view s, std::size_t count);

}  // namespace vornex::llm::utf8
