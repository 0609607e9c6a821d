// UTF-8 validation (rejects overlong forms, surrogates and code points above U+10FFFF).
#include "core/utf8.h"

#include <fmt/format.h>

namespace vornex::core {

std::string Utf8Fault::message() const {
  return incomplete ? fmt::format("incomplete utf-8 byte sequence from index {}", index)
                    : fmt::format("invalid utf-8 sequence from index {}", index);
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte only. The narrowed cases shut out overlong forms (e0 80),
    // surrogates (ed a0) and values above U+10FFFF (f4 90).
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) { len = 3; lo = 0xa0; }
    else if (c == 0xed) { len = 3; hi = 0x9f; }
    else if (c >= 0xe1 && c <= 0xef) len = 3;
    else if (c == 0xf0) { len = 4; lo = 0x90; }
    else if (c == 0xf4) { len = 4; hi = 0x8f; }
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else return Utf8Fault{i, false};
    for (std::size_t k = 1; k < len; ++k) {
      // Reached only when the bytes so far fit: e2 82 at the end is incomplete, while e2 28 is
      // invalid. Either way the index is that of the lead byte.
      if (i + k >= n) return Utf8Fault{i, true};
      const std::uint8_t b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return Utf8Fault{i, false};
    }
    // The sequence has passed, so `i` again stands on a lead byte.
    i += len;
  }
  return std::nullopt;
}

}  // namespace vornex::core
