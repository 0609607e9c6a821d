// Hand-written splitters for the cl100k_base and o200k_base patterns: the same pieces as the
// patterns give on Oniguruma (a fuzz test holds them to it), over character classes taken from
// Oniguruma's own Unicode tables, without the regex engine's per-match cost.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornex::tokens {

enum class FastRule : std::uint8_t { None, Cl100k, O200k };

/// Splits valid UTF-8 `text` by `rule` (not None): calls fn(ctx, piece) for every piece, in order.
void fast_split(FastRule rule, std::string_view text, void (*fn)(void*, std::string_view),
                void* ctx);

}  // namespace vornex::tokens
