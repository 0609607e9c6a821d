// Splits text into the pieces a byte-pair encoding merges, by the encoding's pattern on Oniguruma.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vornex::tokens {

class PatternSplitter {
 public:
  /// Compiles `pattern` (the encoding's published split pattern) for UTF-8 text.
  static std::expected<PatternSplitter, std::string> compile(std::string_view pattern);

  /// Calls `piece(text)` for every match of the pattern in `text`, left to right; text between
  /// matches (there is none for the published patterns) is skipped. `text` must be valid UTF-8.
  template <class F>
  void split(std::string_view text, F&& piece) const {
    split_with(text, [](void* ctx, std::string_view p) { (*static_cast<F*>(ctx))(p); }, &piece);
  }

 private:
  struct Regex;
  explicit PatternSplitter(std::shared_ptr<const Regex> regex) : regex_(std::move(regex)) {}
  void split_with(std::string_view text, void (*fn)(void*, std::string_view), void* ctx) const;

  std::shared_ptr<const Regex> regex_;
};

}  // namespace vornex::tokens
