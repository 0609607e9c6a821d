// Text SimHash.
#include "memory/text_simhash.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <array>
#include <bit>

namespace vornex::memory {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// One code point's UTF-8 bytes; a lone surrogate is written as U+FFFD, as ICU's UTF-8
// conversion writes it.
struct Utf8Char {
  std::array<unsigned char, 4> bytes{};
  std::uint8_t size = 0;

  explicit Utf8Char(UChar32 c) {
    if (U_IS_SURROGATE(c)) c = 0xFFFD;
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
      bytes[0] = static_cast<unsigned char>(u);
      size = 1;
    } else if (u < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
      bytes[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      size = 2;
    } else if (u < 0x10000) {
      bytes[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
      bytes[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      size = 3;
    } else {
      bytes[0] = static_cast<unsigned char>(0xF0 | (u >> 18));
      bytes[1] = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      bytes[3] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      size = 4;
    }
  }

  std::uint64_t hash_into(std::uint64_t h) const {
    for (std::uint8_t i = 0; i < size; ++i) {
      h ^= bytes[i];
      h *= kFnvPrime;
    }
    return h;
  }
};

// The votes of bit k come to 2 × (features with bit k set) − (features), so only the set bits are
// counted: eight bits at a time, each spread into a byte lane of a 64-bit word, with the lanes
// emptied into the 64 counters before a byte could overflow.
class Votes {
 public:
  void add(std::uint64_t h) {
    for (int b = 0; b < 8; ++b) lanes_[b] += kSpread[(h >> (8 * b)) & 0xFF];
    if (++pending_ == 255) flush();
  }
  std::uint64_t result() {
    flush();
    std::uint64_t out = 0;
    for (int k = 0; k < 64; ++k)
      if (2 * ones_[k] > total_) out |= 1ULL << k;
    return out;
  }

 private:
  static constexpr std::array<std::uint64_t, 256> kSpread = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
      for (unsigned j = 0; j < 8; ++j)
        if ((v >> j) & 1u) t[v] |= std::uint64_t{1} << (8 * j);
    return t;
  }();
  void flush() {
    for (int b = 0; b < 8; ++b) {
      for (int j = 0; j < 8; ++j) ones_[8 * b + j] += (lanes_[b] >> (8 * j)) & 0xFF;
      lanes_[b] = 0;
    }
    total_ += pending_;
    pending_ = 0;
  }
  std::array<std::uint64_t, 8> lanes_{};
  std::array<std::uint64_t, 64> ones_{};
  std::uint64_t total_ = 0;
  std::uint64_t pending_ = 0;
};

}  // namespace

std::uint64_t text_simhash(std::string_view text) {
  if (text.empty()) return 0;
  // The root locale gives the default full mapping, final sigma included.
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());

  // One pass over the lowered text: the features are hashed from the code points' UTF-8 bytes as
  // they go by (the last three code points for the trigram, a running hash for the word), so
  // nothing is kept per character.
  Votes votes;
  const char16_t* units = lowered.getBuffer();
  const std::int32_t length = lowered.length();
  std::size_t n = 0;
  std::array<Utf8Char, 3> window{Utf8Char(0), Utf8Char(0), Utf8Char(0)};
  std::uint64_t word = kFnvOffset;
  bool in_word = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    const Utf8Char ch(c);
    window[0] = window[1];
    window[1] = window[2];
    window[2] = ch;
    ++n;
    if (n >= 3)
      votes.add(window[2].hash_into(window[1].hash_into(window[0].hash_into(kFnvOffset))));
    if (u_isUWhiteSpace(c)) {
      if (in_word) votes.add(word);
      word = kFnvOffset;
      in_word = false;
    } else {
      word = ch.hash_into(word);
      in_word = true;
    }
  }
  if (n >= 3) {
    if (in_word) votes.add(word);
  } else {
    // One or two code points: each is a feature of its own, and there are no words.
    votes = Votes();
    for (std::size_t k = 3 - n; k < 3; ++k) votes.add(window[k].hash_into(kFnvOffset));
  }
  return votes.result();
}

double text_simhash_similarity(std::uint64_t a, std::uint64_t b) {
  return 1.0 - static_cast<double>(std::popcount(a ^ b)) / 64.0;
}

}  // namespace vornex::memory
