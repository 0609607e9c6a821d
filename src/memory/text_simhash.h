// The 64-bit SimHash of a text: character trigrams and words of its lower-cased form, each
// voting with its FNV-1a hash.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornex::memory {

/// 0 for the empty text; never fails (invalid UTF-8 is read with replacement characters).
std::uint64_t text_simhash(std::string_view text);

/// 1 − (differing bits) / 64.
double text_simhash_similarity(std::uint64_t a, std::uint64_t b);

}  // namespace vornex::memory
