// UTF-8 validation shared by the text reader and the writers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::serde {

/// Where and how a byte string stops being well-formed UTF-8.
struct Utf8Fault {
  std::size_t index;  // position of the first byte of the bad sequence
  bool incomplete;    // the input ends inside a sequence
  /// "invalid utf-8 sequence from index N" or "incomplete utf-8 byte sequence from index N".
  std::string message() const;
};

/// The first fault of `text` as UTF-8, or nothing when it is well-formed.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view text);

/// Length of the UTF-8 sequence starting with `lead`, 0 for a byte that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead);

/// Appends the UTF-8 bytes of a code point (surrogates included, as the reader never
/// passes one).
void append_utf8(std::string& out, char32_t cp);

}  // namespace vornex::serde
