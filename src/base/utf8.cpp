// UTF-8 validity and the one lossy decoding rule.
#include "base/utf8.h"

namespace vornex::base::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or 0 with `*valid_prefix` set to the number of
// bytes that still formed a valid beginning (the maximal subpart, at least 1) and `*cut` set when
// the input ends inside a sequence that was well-formed so far.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* valid_prefix,
                        bool* cut = nullptr) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  *valid_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to shut out overlong
  // forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to stay within
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence. `cut` stays untouched, so
    // the fault reads as invalid, not incomplete.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Tested before the byte is read. For "\xE2\x82" at the end of the input, the prefix is 2 and
    // `cut` is set.
    if (i + k >= s.size()) {
      if (cut != nullptr) *cut = true;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    *valid_prefix = k + 1;
  }
  return len;
}

}  // namespace

bool valid(std::string_view s) {
  return !find_fault(s);
}

std::string Fault::message() const {
  return (incomplete ? "incomplete utf-8 byte sequence from index "
                     : "invalid utf-8 sequence from index ") +
         std::to_string(index);
}

std::optional<Fault> find_fault(std::string_view s) {
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Reset for each sequence, because sequence_at only ever sets it to true.
    bool cut = false;
    const std::size_t len = sequence_at(s, i, &prefix, &cut);
    if (len == 0) return Fault{i, cut};
    i += len;
  }
  return std::nullopt;
}

// Judges the lead byte alone; whether the right bytes follow is for sequence_at to check.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC the three pushes give E2, 82 and AC: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_at(s, i, &prefix);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // The prefix is at least 1, so the loop always moves on. The byte that broke the sequence is
      // not skipped: it is examined next as a possible start.
      i += prefix;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t floor_boundary(std::string_view s, std::size_t limit) {
  // Also keeps s[limit] in range below.
  if (limit >= s.size()) return s.size();
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  // A limit of 1 in "\xC3\xA9" points at a continuation byte and steps back to 0.
  return limit;
}

std::string_view prefix_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  // Each round takes one lead byte and the continuation bytes behind it, so 1 character of
  // "\xC3\xA9" "a" is 2 bytes. A count beyond the text gives all of it.
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace vornex::base::utf8
