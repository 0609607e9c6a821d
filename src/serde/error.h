// The one error type of every reader and writer of the serialisation engine, with the
// fixed message texts of the shared catalogue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::serde {

/// Line and column of a JSON text, both counted from 1.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

/// Syntax errors of the JSON text reader; each has one fixed text.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

/// The fixed text of a syntax error ("EOF while parsing a list", ...).
std::string_view syntax_text(Syntax code);

/// What a reader found where it expected something else, as the messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Bool,
    Unsigned,
    Signed,
    Float,
    Char,
    Str,
    Bytes,
    Null,
    Unit,
    Option,
    UnitVariant,
    NewtypeStruct,
    Seq,
    Map,
    IntegerText,  // an integer too wide for 64 bits, as written
    Other,
  };
  Kind kind = Kind::Other;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // Str, Char (UTF-8 of one code point), Other

  static Unexpected boolean(bool v) { return {.kind = Kind::Bool, .b = v}; }
  static Unexpected unsigned_int(std::uint64_t v) { return {.kind = Kind::Unsigned, .u = v}; }
  static Unexpected signed_int(std::int64_t v) { return {.kind = Kind::Signed, .i = v}; }
  static Unexpected floating(double v) { return {.kind = Kind::Float, .f = v}; }
  static Unexpected str(std::string_view v) { return {.kind = Kind::Str, .text = v}; }
  static Unexpected integer_text(std::string_view v) {
    return {.kind = Kind::IntegerText, .text = v};
  }
  static Unexpected of(Kind k) { return {.kind = k}; }

  /// "integer `7`", "string \"x\"", "map", ...
  std::string render() const;
};

/// A read or write failure: one message, with the position in the JSON text when the
/// failure came from the text reader.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Syntax,          // the JSON text reader's own errors
    InvalidType,     // "invalid type: {}, expected {}"
    InvalidValue,    // "invalid value: {}, expected {}"
    InvalidLength,   // "invalid length {}, expected {}"
    MissingField,    // "missing field `{}`"
    DuplicateField,  // "duplicate field `{}`"
    UnknownVariant,  // "unknown variant `{}`, expected {}"
    Custom,          // a message of its own (UUID, date-time, untagged, key type, ...)
    Foreign,         // an error raised by another layer (a Python exception), carried as is
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error syntax(Syntax code) { return {Kind::Syntax, std::string(syntax_text(code))}; }
  static Error invalid_type(const Unexpected& found, std::string_view expected);
  static Error invalid_value(const Unexpected& found, std::string_view expected);
  static Error invalid_length(std::size_t length, std::string_view expected);
  static Error missing_field(std::string_view key);
  static Error duplicate_field(std::string_view key);
  /// `names` are every spelling of the enumeration in declaration order.
  template <class Names>
  static Error unknown_variant(std::string_view given, const Names& names);
  static Error unknown_variant_of(std::string_view given, const std::string_view* names,
                                  std::size_t count);
  static Error custom(std::string message) { return {Kind::Custom, std::move(message)}; }
  // Messages of the Python-object route, kept here so the whole catalogue is in one place.
  /// "dict keys must have type str"
  static Error key_type() { return custom("dict keys must have type str"); }
  /// "unexpected type: 'int' object is not an instance of 'str'"; `type_name` empty for None.
  static Error wrong_type(std::string_view type_name, std::string_view cls);
  /// "unsupported type {}"
  static Error unsupported_type(std::string_view type_name);
  /// "JSON number out of range"
  static Error number_range() { return custom("JSON number out of range"); }

  Kind kind() const { return kind_; }
  /// The message without a position.
  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  /// The full text: the message, then " at line {} column {}" when it has a position.
  std::string text() const;

  /// Sets the position unless one is already set (the innermost place wins).
  Error& at(Position p) {
    if (!position_) position_ = p;
    return *this;
  }
  /// The key of the record field whose value failed to read (the innermost record's), empty when
  /// the failure was not inside a field's value. Not part of `text()`: a reader that wants the key
  /// in its message says so.
  const std::string& field() const { return field_; }
  /// Sets the field unless one is already set (the innermost field wins).
  Error& in_field(std::string_view key) {
    if (field_.empty()) field_ = key;
    return *this;
  }
  /// Puts words of the caller's own in front of the message ("Serialization error: ").
  Error& prefix(std::string_view words) {
    message_.insert(0, words);
    return *this;
  }

  /// Opaque payload of a Foreign error (for example a captured Python exception).
  std::shared_ptr<void> payload;

 private:
  Kind kind_;
  std::string message_;
  std::optional<Position> position_;
  std::string field_;
};

template <class T>
using Result = std::expected<T, Error>;

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (and "there are no variants" for none).
std::string expected_names(const std::string_view* names, std::size_t count);

template <class Names>
Error Error::unknown_variant(std::string_view given, const Names& names) {
  std::string_view views[64];
  std::size_t n = 0;
  for (const auto& name : names) {
    if (n < 64) views[n++] = std::string_view(name);
  }
  return unknown_variant_of(given, views, n);
}

/// "struct Name with 3 elements" / "with 1 element".
std::string with_elements(std::string_view head, std::size_t count);

}  // namespace vornex::serde
