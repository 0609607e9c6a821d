// The patterns of tokenizer files (split patterns, replace patterns) on Oniguruma.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornex::tokenizer {

class Regex {
 public:
  /// Compiles `pattern` for UTF-8 text; the error is Oniguruma's message.
  static std::expected<Regex, std::string> compile(std::string_view pattern);
  /// A pattern that matches `literal` exactly.
  static std::expected<Regex, std::string> literal(std::string_view literal);

  /// The first match in `text` that starts at byte `from` or later, as a byte range; none when
  /// there is none.
  std::optional<std::pair<std::size_t, std::size_t>> search(std::string_view text,
                                                            std::size_t from) const;

  /// Every non-overlapping match in `text`, left to right, as byte ranges. An empty match is
  /// skipped over one character, so the scan always ends.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Handle;
  explicit Regex(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<const Handle> handle_;
};

}  // namespace vornex::tokenizer
