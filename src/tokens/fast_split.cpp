// The two split rules as explicit scans: each alternative of the pattern, in order, tried at the
// current character with the backtracking outcome the pattern has.
#include "tokens/fast_split.h"

#include <oniguruma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vornex::tokens {

namespace {

enum : std::uint8_t {
  kLetter = 1,     // \p{L}
  kNumber = 2,     // \p{N}
  kSpace = 4,      // \s
  kUpperish = 8,   // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLowerish = 16,  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  kNewline = 32,   // \r or \n
  kSlash = 64,     // /
};

constexpr std::uint32_t kCodeSpace = 0x110000;

/// One byte of class bits per code point, from Oniguruma's Unicode property ranges.
class CharClasses {
 public:
  static const CharClasses& get() {
    static const CharClasses* table = new CharClasses();  // lives for the process
    return *table;
  }
  std::uint8_t of(char32_t cp) const { return cp < kCodeSpace ? bits_[cp] : 0; }

 private:
  CharClasses() : bits_(new std::uint8_t[kCodeSpace]()) {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    const auto mark = [&](const char* property, std::uint8_t bit) {
      auto* name = reinterpret_cast<OnigUChar*>(const_cast<char*>(property));
      const int ctype = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, name, name + std::strlen(property));
      mark_ctype(ctype, bit, property);
    };
    mark("L", kLetter);
    mark("N", kNumber);
    for (const char* p : {"Lu", "Lt", "Lm", "Lo", "M"}) mark(p, kUpperish);
    for (const char* p : {"Ll", "Lm", "Lo", "M"}) mark(p, kLowerish);
    mark_ctype(ONIGENC_CTYPE_SPACE, kSpace, "Space");
    bits_['\r'] |= kNewline;
    bits_['\n'] |= kNewline;
    bits_['/'] |= kSlash;
  }

  void mark_ctype(int ctype, std::uint8_t bit, const char* what) {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    OnigCodePoint sb_out = 0;
    const OnigCodePoint* ranges = nullptr;
    if (ctype < 0 || ONIGENC_GET_CTYPE_CODE_RANGE(enc, ctype, &sb_out, &ranges) != 0 ||
        ranges == nullptr) {
      // Properties without a range list (the ASCII-range ctypes): ask code by code.
      if (ctype < 0) {
        std::fprintf(stderr, "vornex: fast_split: Unicode property %s unknown to Oniguruma\n",
                     what);
        std::abort();
      }
      for (std::uint32_t cp = 0; cp < kCodeSpace; ++cp) {
        if (ONIGENC_IS_CODE_CTYPE(enc, cp, ctype)) bits_[cp] |= bit;
      }
      return;
    }
    const OnigCodePoint n = ranges[0];
    for (OnigCodePoint r = 0; r < n; ++r) {
      const OnigCodePoint from = ranges[1 + 2 * r], to = ranges[2 + 2 * r];
      for (OnigCodePoint cp = from; cp <= to && cp < kCodeSpace; ++cp) bits_[cp] |= bit;
    }
  }

  std::unique_ptr<std::uint8_t[]> bits_;
};

/// The text decoded once: each character's first byte, code point and class bits.
struct Decoded {
  std::vector<std::uint32_t> start;  // one more than characters: the text's length last
  std::vector<char32_t> cp;
  std::vector<std::uint8_t> cls;
};

void decode(std::string_view text, const CharClasses& classes, Decoded& d) {
  d.start.clear();
  d.cp.clear();
  d.cls.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b < 0xE0) {
      c = (b & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b < 0xF0) {
      c = (b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      len = 3;
    } else {
      c = (b & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      len = 4;
    }
    d.start.push_back(static_cast<std::uint32_t>(i));
    d.cp.push_back(c);
    d.cls.push_back(classes.of(c));
    i += len;
  }
  d.start.push_back(static_cast<std::uint32_t>(n));
}

class Scan {
 public:
  explicit Scan(const Decoded& d) : d_(d), n_(d.cp.size()) {}

  std::size_t size() const { return n_; }

  /// The end of the piece starting at character i, or i when no alternative matches there.
  std::size_t cl100k(std::size_t i) const {
    if (std::size_t e = contraction(i); e > i) return e;              // (?i:'s|'t|...)
    if (prefix(i) && is(i + 1, kLetter)) return run(i + 1, kLetter);  // [^\r\n\p{L}\p{N}]?\p{L}+
    if (is(i, kLetter)) return run(i, kLetter);
    if (std::size_t e = numbers(i); e > i) return e;                // \p{N}{1,3}
    if (std::size_t e = punctuation(i, kNewline); e > i) return e;  //  ?[^\s\p{L}\p{N}]+[\r\n]*
    return spaces(i);
  }

  std::size_t o200k(std::size_t i) const {
    // [^\r\n\p{L}\p{N}]?[U]*[W]+(contraction)?  then  [^\r\n\p{L}\p{N}]?[U]+[W]*(contraction)?
    if (prefix(i)) {
      if (std::size_t e = cased_lower(i + 1); e > i + 1) return e;
    }
    if (std::size_t e = cased_lower(i); e > i) return e;
    if (prefix(i)) {
      if (std::size_t e = cased_upper(i + 1); e > i + 1) return e;
    }
    if (std::size_t e = cased_upper(i); e > i) return e;
    if (std::size_t e = numbers(i); e > i) return e;  // \p{N}{1,3}
    if (std::size_t e = punctuation(i, kNewline | kSlash); e > i)
      return e;  //  ?[^\s\p{L}\p{N}]+[\r\n/]*
    return spaces(i);
  }

 private:
  bool is(std::size_t i, std::uint8_t bits) const { return i < n_ && (d_.cls[i] & bits) != 0; }
  bool prefix(std::size_t i) const {
    return i < n_ && (d_.cls[i] & (kNewline | kLetter | kNumber)) == 0;
  }
  bool other(std::size_t i) const {
    return i < n_ && (d_.cls[i] & (kSpace | kLetter | kNumber)) == 0;
  }
  std::size_t run(std::size_t i, std::uint8_t bits) const {
    while (is(i, bits)) ++i;
    return i;
  }
  char32_t at(std::size_t i) const { return i < n_ ? d_.cp[i] : 0; }

  /// (?i:'s|'t|'re|'ve|'m|'ll|'d) at i: its end, or i. Case-insensitive as the patterns are,
  /// which lets the long s stand for s.
  std::size_t contraction(std::size_t i) const {
    if (at(i) != '\'') return i;
    const auto lower = [&](std::size_t k) -> char32_t {
      const char32_t c = at(k);
      if (c >= 'A' && c <= 'Z') return c + 32;
      if (c == 0x17F) return 's';
      return c;
    };
    switch (lower(i + 1)) {
      case 's':
      case 't':
      case 'm':
      case 'd':
        return i + 2;
      case 'r':
      case 'v':
        return lower(i + 2) == 'e' ? i + 3 : i;
      case 'l':
        return lower(i + 2) == 'l' ? i + 3 : i;
      default:
        return i;
    }
  }

  /// [U]*[W]+(contraction)? from j: the greedy U run gives back characters until one is W.
  std::size_t cased_lower(std::size_t j) const {
    const std::size_t k = run(j, kUpperish);
    std::size_t end;
    if (is(k, kLowerish)) {
      end = run(k, kLowerish);
    } else {
      std::size_t m = k;
      while (m > j && !is(m - 1, kLowerish)) --m;
      if (m == j) return j;
      end = m;
    }
    return contraction(end);
  }

  /// [U]+[W]*(contraction)? from j.
  std::size_t cased_upper(std::size_t j) const {
    const std::size_t k = run(j, kUpperish);
    if (k == j) return j;
    return contraction(run(k, kLowerish));
  }

  std::size_t numbers(std::size_t i) const {
    std::size_t e = i;
    while (e < i + 3 && is(e, kNumber)) ++e;
    return e;
  }

  /// " ?[^\s\p{L}\p{N}]+" then a run of `tail` characters.
  std::size_t punctuation(std::size_t i, std::uint8_t tail) const {
    std::size_t j = i;
    if (at(i) == ' ' && other(i + 1)) j = i + 1;
    if (!other(j)) return i;
    while (other(j)) ++j;
    return run(j, tail);
  }

  /// \s*[\r\n]+  |  \s+(?!\S)  |  \s+
  std::size_t spaces(std::size_t i) const {
    const std::size_t k = run(i, kSpace);
    for (std::size_t p = k; p > i; --p) {
      if (is(p - 1, kNewline)) return p;  // the last newline of the run ends the piece
    }
    if (k == i) return i;
    if (k == n_ || k - i == 1) return k;
    return k - 1;  // leave the last space to the word that follows
  }

  const Decoded& d_;
  std::size_t n_;
};

}  // namespace

void fast_split(FastRule rule, std::string_view text, void (*fn)(void*, std::string_view),
                void* ctx) {
  thread_local Decoded decoded;
  decode(text, CharClasses::get(), decoded);
  const Scan scan(decoded);
  for (std::size_t i = 0; i < scan.size();) {
    const std::size_t e = rule == FastRule::O200k ? scan.o200k(i) : scan.cl100k(i);
    if (e == i) {
      ++i;  // no alternative matches here: the pattern's search would skip the character too
      continue;
    }
    fn(ctx, text.substr(decoded.start[i], decoded.start[e] - decoded.start[i]));
    i = e;
  }
}

}  // namespace vornex::tokens
