// The registry table, its baseline and the id normalisation.
#include "pricing/registry.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"

namespace vornex::pricing {

namespace {

// ---- full Unicode lower-casing ------------------------------------------------------------------

/// Decodes well-formed UTF-8; an ill-formed byte stands for itself as U+FFFD would not keep the
/// id's other bytes apart, so it is passed through unchanged (marked by a value above 0x10FFFF).
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, 0 when no sequence can start with it, and the top bits of
    // the code point. "İ" is C4 B0: C4 >> 5 is 6, so len is 2 and cp starts at 4; then 4 << 6 |
    // 0x30 gives 0x130.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Good continuation bytes are not enough: overlong forms, surrogates and values above 0x10FFFF
    // count as ill-formed too.
    if (!ok || (len == 2 && cp < 0x80) || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      // Only this one byte is used up, so decoding starts afresh at the next. Byte FF becomes
      // 0x1100FF, which encode turns back into FF.
      out.push_back(0x110000 + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp >= 0x110000) {
    out.push_back(static_cast<char>(cp - 0x110000));
  } else {
    base::utf8::append(out, cp);
  }
}

/// The C library's Unicode case tables, independent of the process's own locale.
locale_t unicode_locale() {
  // Made once, on first use, and kept for the whole process. "C" stands in where the system has no
  // C.UTF-8, so the table lookups still get a locale.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp >= 0x110000) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode_locale()));
}

bool is_cased(char32_t cp) {
  if (cp >= 0x110000) return false;
  const auto w = static_cast<wint_t>(cp);
  return towlower_l(w, unicode_locale()) != w || towupper_l(w, unicode_locale()) != w;
}

/// Lower case by the full mapping: the simple mappings, "İ" to "i̇", and a capital sigma at the
/// end of a word to the final form.
std::string lower_full(std::string_view s) {
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (const char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  const std::vector<char32_t> cps = decode(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    // towlower_l returns a single code point, but this letter lower-cases to two: "i" and a
    // combining dot above.
    if (cp == 0x130) {
      encode('i', out);
      encode(0x307, out);
    } else if (cp == 0x3A3) {
      // Only the direct neighbours are looked at. In "ΟΔΟΣ" the sigma follows a cased letter and
      // nothing comes after it, so it becomes "ς"; in "ΣΟ" nothing comes before it and it becomes
      // "σ".
      const bool after_cased = i > 0 && is_cased(cps[i - 1]);
      const bool before_cased = i + 1 < cps.size() && is_cased(cps[i + 1]);
      encode(after_cased && !before_cased ? 0x3C2 : 0x3C3, out);
    } else {
      encode(simple_lower(cp), out);
    }
  }
  return out;
}

// True for an empty text as well, so callers settle the length themselves.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_date_stamp(std::string_view s) {  // "-YYYY-MM-DD"
  if (s.size() != 11 || s[0] != '-' || s[5] != '-' || s[8] != '-') return false;
  return all_digits(s.substr(1, 4)) && all_digits(s.substr(6, 2)) && all_digits(s.substr(9, 2));
}

// ---- the table ------------------------------------------------------------------------------------

struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, PricingEntry> entries;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // lives for the process: providers may look up prices at exit
    const std::pair<const char*, PricingEntry> baseline[] = {
        {"claude-haiku-4", {0.8, 4.0}},
        {"claude-opus-4", {15.0, 75.0}},
        {"claude-sonnet-4", {3.0, 15.0}},
        {"command-a", {2.5, 10.0}},
        {"deepseek-chat", {0.27, 1.1}},
        {"gemini-2.5-flash", {0.15, 0.6}},
        {"gemini-2.5-pro", {1.25, 10.0}},
        {"gpt-4.1", {2.0, 8.0}},
        {"gpt-4.1-mini", {0.4, 1.6}},
        {"gpt-4.1-nano", {0.1, 0.4}},
        {"gpt-4o", {2.5, 10.0}},
        {"gpt-4o-mini", {0.15, 0.6}},
        {"grok-3", {3.0, 15.0}},
        {"llama-3.3-70b-instruct-turbo", {0.88, 0.88}},
        {"llama-3.3-70b-versatile", {0.59, 0.79}},
        {"mistral-large-latest", {2.0, 6.0}},
        {"o3", {10.0, 40.0}},
        {"o4-mini", {1.1, 4.4}},
        {"sonar-pro", {3.0, 15.0}},
    };
    // These ids skip normalize_model_id, so each must already be written as its own key: one with
    // capitals or a date stamp could not be found by a lookup.
    for (const auto& [id, entry] : baseline) reg->entries.emplace(id, entry);
    return reg;
  }();
  return *r;
}

}  // namespace

// The cuts run in a fixed order, each at most once. "openai/GPT-4o-2024-08-06" loses its prefix,
// then its last 11 characters, and becomes "gpt-4o". A date that stands before a version stays:
// "m-20250514-v1:0" ends as "m-20250514".
std::string normalize_model_id(std::string_view model_id) {
  std::string id = lower_full(model_id);
  if (const auto slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);
  const auto dash = id.rfind('-');
  if (dash != std::string::npos && id.size() - dash - 1 >= 8 && all_digits(std::string_view(id).substr(dash + 1))) {
    id.erase(dash);
  } else if (id.size() >= 11 && is_date_stamp(std::string_view(id).substr(id.size() - 11))) {
    id.erase(id.size() - 11);
  }
  // "llama-3.3-70b-versatile" also holds "-v", but "ersatile" has letters in it, so nothing is
  // cut; a bare "-v" at the end stays too.
  if (const auto v = id.rfind("-v"); v != std::string::npos && v + 2 < id.size()) {
    const std::string_view version = std::string_view(id).substr(v + 2);
    if (version.find_first_not_of("0123456789.:") == std::string_view::npos) id.erase(v);
  }
  return id;
}

std::optional<PricingEntry> lookup_model_pricing(std::string_view model_id) {
  const std::string key = normalize_model_id(model_id);
  Registry& r = registry();
  // Readers share the lock, and the entry is copied out while it is held, so a later registration
  // cannot change the caller's copy.
  std::shared_lock guard(r.lock);
  const auto it = r.entries.find(key);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

void register_model_pricing(std::string_view model_id, const PricingEntry& entry) {
  std::string key = normalize_model_id(model_id);
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  // This replaces baseline prices too. Registering "openai/GPT-4o" also sets the price found for
  // "gpt-4o-2024-08-06", as both share the key "gpt-4o".
  r.entries.insert_or_assign(std::move(key), entry);
}

double completion_cost(const PricingEntry& entry, std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  // 1,000 prompt and 500 completion tokens at 2.5 and 10.0 cost 0.0025 + 0.005 = 0.0075; nothing
  // is rounded.
  return static_cast<double>(prompt_tokens) * entry.input_per_million / 1'000'000.0 +
         static_cast<double>(completion_tokens) * entry.output_per_million / 1'000'000.0;
}

}  // namespace vornex::pricing
