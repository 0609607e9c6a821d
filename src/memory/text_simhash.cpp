// Text SimHash.
#include "memory/text_simhash.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

namespace vornex::memory {

namespace {

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

void vote(std::array<std::int32_t, 64>& votes, std::string_view feature) {
  const std::uint64_t h = fnv1a(feature);
  for (int k = 0; k < 64; ++k) votes[k] += ((h >> k) & 1u) ? 1 : -1;
}

void append_utf8(std::string& out, UChar32 c) {
  icu::UnicodeString(c).toUTF8String(out);
}

}  // namespace

std::uint64_t text_simhash(std::string_view text) {
  if (text.empty()) return 0;
  // The root locale gives the default full mapping, final sigma included.
  icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  lowered.toLower(icu::Locale::getRoot());

  std::vector<UChar32> cps;
  cps.reserve(static_cast<std::size_t>(lowered.length()));
  for (std::int32_t i = 0; i < lowered.length();) {
    const UChar32 c = lowered.char32At(i);
    cps.push_back(c);
    i += U16_LENGTH(c);
  }
  std::vector<std::string> units(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) append_utf8(units[i], cps[i]);

  std::array<std::int32_t, 64> votes{};
  const std::size_t n = cps.size();
  if (n >= 3) {
    std::string feature;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      feature.clear();
      feature += units[i];
      feature += units[i + 1];
      feature += units[i + 2];
      vote(votes, feature);
    }
    std::string word;
    for (std::size_t i = 0; i < n; ++i) {
      if (u_isUWhiteSpace(cps[i])) {
        if (!word.empty()) vote(votes, word);
        word.clear();
      } else {
        word += units[i];
      }
    }
    if (!word.empty()) vote(votes, word);
  } else {
    for (const auto& u : units) vote(votes, u);
  }
  std::uint64_t out = 0;
  for (int k = 0; k < 64; ++k)
    if (votes[k] > 0) out |= 1ULL << k;
  return out;
}

double text_simhash_similarity(std::uint64_t a, std::uint64_t b) {
  return 1.0 - static_cast<double>(std::popcount(a ^ b)) / 64.0;
}

}  // namespace vornex::memory
