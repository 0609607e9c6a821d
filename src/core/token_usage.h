// TokenUsage: the token counts of model calls, their saturating sum and their JSON form.
#pragma once

#include <cstdint>
#include <limits>

#include "serde/schema.h"

namespace vornex::core {

/// Token counts of one or more model calls; `total_tokens` is stored as the provider reported it.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;

  /// The usage with every counter 0.
  static TokenUsage zero() { return {}; }

  /// Counter-wise sum that saturates at the largest 32-bit value instead of wrapping.
  TokenUsage add(const TokenUsage& o) const {
    return {sat(prompt_tokens, o.prompt_tokens),
            sat(completion_tokens, o.completion_tokens),
            sat(total_tokens, o.total_tokens),
            sat(reasoning_tokens, o.reasoning_tokens),
            sat(cached_input_tokens, o.cached_input_tokens),
            sat(audio_input_tokens, o.audio_input_tokens),
            sat(audio_output_tokens, o.audio_output_tokens)};
  }

  /// Adds `other` in place, with the saturation of `add`.
  TokenUsage& operator+=(const TokenUsage& other) { return *this = add(other); }

  bool operator==(const TokenUsage&) const = default;

 private:
  static std::uint32_t sat(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
  }
};

constexpr auto serde_schema(serde::tag_t<TokenUsage>) {
  using T = TokenUsage;
  return serde::record<T>("TokenUsage", serde::field("prompt_tokens", &T::prompt_tokens),
                          serde::field("completion_tokens", &T::completion_tokens),
                          serde::field("total_tokens", &T::total_tokens),
                          serde::field("reasoning_tokens", &T::reasoning_tokens).defaulted(),
                          serde::field("cached_input_tokens", &T::cached_input_tokens).defaulted(),
                          serde::field("audio_input_tokens", &T::audio_input_tokens).defaulted(),
                          serde::field("audio_output_tokens", &T::audio_output_tokens).defaulted());
}

}  // namespace vornex::core
