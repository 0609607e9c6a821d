// The JSON-text reading route: a pull reader over UTF-8 text that fills records
// straight from the text, tracks nesting depth and reports line and column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serde/content.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/source.h"

namespace vornex::serde {

/// Arrays and objects opened at once; opening one more fails.
inline constexpr int kDepthBudget = 128;

class TextSource {
 public:
  explicit TextSource(std::string_view text) : s_(text.data()), n_(text.size()) {}

  static constexpr bool kPositions = true;
  Unexpected::Kind null_kind() const { return Unexpected::Kind::Null; }

  /// Position of the byte at `index` in the text (column counts consumed bytes).
  Position position_of(std::size_t index) const;
  Position position() const { return position_of(i_); }
  Position peek_position() const { return position_of(i_ + 1 < n_ ? i_ + 1 : n_); }
  Error error(Syntax code) const { return Error::syntax(code).at(position()); }
  Error peek_error(Syntax code) const { return Error::syntax(code).at(peek_position()); }
  Error locate(Error e) const { return std::move(e.at(position())); }

  /// Succeeds when only whitespace is left.
  Result<void> finish();

  bool next_is_null() { return peek_ws() == 'n'; }
  Result<void> read_null();
  Result<bool> read_bool();
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  Result<double> read_float(std::string_view expected);
  Result<std::string_view> read_string(std::string_view expected);
  Result<json::Value> read_value();
  Result<void> skip();
  Result<Content> read_content();
  Result<Identifier> read_identifier();
  Result<void> read_unit_content();

  template <class F>
  Result<void> read_seq(std::string_view expected, F&& element);
  template <class F>
  Result<void> read_map(std::string_view expected, F&& entry);
  template <class V>
  Result<void> read_record(V& visitor);
  template <class V>
  Result<void> read_external(V& visitor);

  // Lexer steps, also used by the hand-written readers of this component.

  /// Skips whitespace; the next byte, or -1 at the end.
  int peek_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  void eat() { ++i_; }
  /// Reads a string whose opening quote was consumed.
  Result<std::string_view> parse_str(std::string& scratch);
  /// "invalid type: <what is next>, expected <expected>", consuming a scalar.
  Error peek_invalid_type(std::string_view expected);
  /// Enters an array or object at the next byte (depth check, then consume).
  Result<void> enter() {
    if (--depth_ == 0) return std::unexpected(peek_error(Syntax::RecursionLimitExceeded));
    ++i_;
    return {};
  }
  void leave() { ++depth_; }
  Result<bool> has_next_element(bool& first);
  Result<bool> has_next_key(bool& first);  // true: the next byte is the key's quote
  Result<void> parse_colon();
  Result<void> end_seq();
  Result<void> end_map();

  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    /// An integer written without fraction or exponent that 64 bits cannot hold: a Float whose
    /// text, as written, stays in `literal` for the messages.
    bool big_integer = false;
    std::string_view literal;
  };
  /// What a number was found as: "integer `7`", or for a big integer the integer as written.
  static Unexpected found_number(const Number& n);
  /// Reads a number at the next byte ('-' or a digit).
  Result<Number> parse_number();

 private:
  Result<void> parse_ident(std::string_view rest);
  /// Reads one whole value starting at byte `c` into a JSON value or buffered content.
  template <class T>
  Result<T> parse_tree_at(int c);
  Result<std::string_view> read_key();

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kDepthBudget;
  std::string scratch_;
  std::string key_scratch_;
};

template <class F>
Result<void> TextSource::read_seq(std::string_view expected, F&& element) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c != '[') return std::unexpected(peek_invalid_type(expected));
  if (auto r = enter(); !r) return r;
  Result<void> body = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto r = element(*this); !r) return r;
    }
  }();
  leave();
  auto end = end_seq();
  if (!body) return std::unexpected(locate(std::move(body.error())));
  return end;
}

template <class F>
Result<void> TextSource::read_map(std::string_view expected, F&& entry) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c != '{') return std::unexpected(peek_invalid_type(expected));
  if (auto r = enter(); !r) return r;
  Result<void> body = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto more = has_next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto key = read_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto r = parse_colon(); !r) return r;
      if (auto r = entry(*key, *this); !r) return r;
    }
  }();
  leave();
  auto end = end_map();
  if (!body) return std::unexpected(locate(std::move(body.error())));
  return end;
}

template <class V>
Result<void> TextSource::read_record(V& visitor) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c == '{') {
    if (auto r = enter(); !r) return r;
    Result<void> body = [&]() -> Result<void> {
      bool first = true;
      for (;;) {
        auto more = has_next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return visitor.end_map();
        auto key = read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        auto slot = visitor.key(*key);
        if (!slot) return std::unexpected(std::move(slot.error()));
        if (auto r = parse_colon(); !r) return r;
        auto r = *slot == kSkip ? skip() : visitor.value(*slot, *this);
        if (!r) return r;
      }
    }();
    leave();
    auto end = end_map();
    if (!body) return std::unexpected(locate(std::move(body.error())));
    return end;
  }
  if (c == '[') {
    if (auto r = enter(); !r) return r;
    Result<void> body = [&]() -> Result<void> {
      bool first = true;
      std::size_t count = 0;
      const std::size_t max = visitor.max_elements();
      while (count < max) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto r = visitor.element(count, *this); !r) return r;
        ++count;
      }
      return visitor.end_seq(count);
    }();
    leave();
    auto end = end_seq();
    if (!body) return std::unexpected(locate(std::move(body.error())));
    return end;
  }
  return std::unexpected(peek_invalid_type(visitor.expected()));
}

template <class V>
Result<void> TextSource::read_external(V& visitor) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c == '"') {
    eat();
    auto name = parse_str(scratch_);
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = visitor.lookup(Identifier{*name, std::nullopt});
    if (!index) return std::unexpected(locate(std::move(index.error())));
    auto r = visitor.unit(*index);
    if (!r) return std::unexpected(locate(std::move(r.error())));
    return r;
  }
  if (c != '{') return std::unexpected(peek_error(Syntax::ExpectedValue));
  if (auto r = enter(); !r) return r;
  Result<void> body = [&]() -> Result<void> {
    auto id = read_identifier();
    if (!id) return std::unexpected(std::move(id.error()));
    auto index = visitor.lookup(*id);
    if (!index) return std::unexpected(locate(std::move(index.error())));
    if (auto r = parse_colon(); !r) return r;
    return visitor.content(*index, *this);
  }();
  leave();
  if (!body) return std::unexpected(locate(std::move(body.error())));
  int d = peek_ws();
  if (d == '}') {
    eat();
    return {};
  }
  if (d == -1) return std::unexpected(error(Syntax::EofWhileParsingObject));
  return std::unexpected(error(Syntax::ExpectedValue));
}

}  // namespace vornex::serde
