// Splits text into the pieces a byte-pair encoding merges, by the encoding's pattern on Oniguruma.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "tokens/fast_split.h"

namespace vornex::tokens {

class PatternSplitter {
 public:
  /// Compiles `pattern` (the encoding's published split pattern) for UTF-8 text. With a fast
  /// rule (one that splits exactly as this pattern does), `split` uses the rule instead.
  static std::expected<PatternSplitter, std::string> compile(std::string_view pattern,
                                                             FastRule rule = FastRule::None);

  /// Calls `piece(text)` for every match of the pattern in `text`, left to right; text between
  /// matches (there is none for the published patterns) is skipped. `text` must be valid UTF-8.
  template <class F>
  void split(std::string_view text, F&& piece) const {
    using Fn = std::remove_reference_t<F>;
    const auto call = [](void* ctx, std::string_view p) { (*static_cast<Fn*>(ctx))(p); };
    if (rule_ != FastRule::None) {
      fast_split(rule_, text, call, const_cast<void*>(static_cast<const void*>(&piece)));
    } else {
      split_with(text, call, const_cast<void*>(static_cast<const void*>(&piece)));
    }
  }

  /// As `split`, always by the pattern on Oniguruma (the reference for the fast rules).
  template <class F>
  void split_by_pattern(std::string_view text, F&& piece) const {
    using Fn = std::remove_reference_t<F>;
    split_with(
        text, [](void* ctx, std::string_view p) { (*static_cast<Fn*>(ctx))(p); },
        const_cast<void*>(static_cast<const void*>(&piece)));
  }

  FastRule rule() const { return rule_; }

 private:
  struct Regex;
  PatternSplitter(std::shared_ptr<const Regex> regex, FastRule rule)
      : regex_(std::move(regex)), rule_(rule) {}
  void split_with(std::string_view text, void (*fn)(void*, std::string_view), void* ctx) const;

  std::shared_ptr<const Regex> regex_;
  FastRule rule_ = FastRule::None;
};

}  // namespace vornex::tokens
