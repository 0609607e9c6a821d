// UTF-8: validity and where it fails, the one lossy decoding rule, encoding a code point,
// character boundaries and prefixes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::base::utf8 {

/// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid(std::string_view s);

/// Where and how a byte string stops being well-formed UTF-8.
struct Fault {
  std::size_t index;  // position of the first byte of the bad sequence
  bool incomplete;    // the input ends inside a sequence that was well-formed so far
  /// "invalid utf-8 sequence from index N" or "incomplete utf-8 byte sequence from index N".
  std::string message() const;
};

/// The first fault of `s` as UTF-8, or nothing when it is well-formed.
std::optional<Fault> find_fault(std::string_view s);

/// Length of the UTF-8 sequence that `lead` starts, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead);

/// Appends the UTF-8 bytes of the code point `cp` (a surrogate is encoded as it is: callers
/// never pass one).
void append(std::string& out, char32_t cp);

/// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart (the
/// Unicode standard's recommended practice): "\xE2\x82" then "A" gives U+FFFD "A", and each stray
/// continuation byte is one U+FFFD of its own.
std::string decode_lossy(std::string_view s);

/// The largest character boundary of the well-formed text `s` that is not above `limit`.
std::size_t floor_boundary(std::string_view s, std::size_t limit);

/// The first `count` characters (Unicode scalar values) of the well-formed text `s`.
std::string_view prefix_chars(std::string_view s, std::size_t count);

}  // namespace vornex::base::utf8
