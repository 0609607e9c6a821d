// UTF-8: validity, the one lossy decoding rule, character boundaries and prefixes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornex::base::utf8 {

/// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid(std::string_view s);

/// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart (the
/// Unicode standard's recommended practice): "\xE2\x82" then "A" gives U+FFFD "A", and each stray
/// continuation byte is one U+FFFD of its own.
std::string decode_lossy(std::string_view s);

/// The largest character boundary of the well-formed text `s` that is not above `limit`.
std::size_t floor_boundary(std::string_view s, std::size_t limit);

/// The first `count` characters (Unicode scalar values) of the well-formed text `s`.
std::string_view prefix_chars(std::string_view s, std::size_t count);

}  // namespace vornex::base::utf8
