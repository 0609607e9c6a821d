// Message texts of the serialisation engine's errors.
#include "serde/error.h"

#include <array>
#include <cstdio>

#include "base/utf8.h"
#include "serde/debug_text.h"
#include "serde/numbers.h"

namespace vornex::serde {
namespace {

// Indexed by the numeric value of Syntax, so the order here must follow the enumerators exactly;
// inserting or moving one without the other shifts each later message. The size is written out: a
// surplus text fails to compile, but a shortfall compiles and leaves empty views at the end.
constexpr std::array<std::string_view, 21> kSyntaxTexts = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

}  // namespace

// The lookup has no range check, so the code's value must be below 21. The view points at a string
// literal and stays valid for the whole run.
std::string_view syntax_text(Syntax code) {
  return kSyntaxTexts[static_cast<std::size_t>(code)];
}

// The kind decides which one field is read; the rest are ignored. Text goes in verbatim except for
// Str, which is quoted and escaped, so a"b renders as string "a\"b".
std::string Unexpected::render() const {
  std::string out;
  switch (kind) {
    case Kind::Bool:
      return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(u) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(i) + "`";
    case Kind::Float:
      return "floating point `" + display_float(f) + "`";
    case Kind::Char:
      return "character `" + std::string(text) + "`";
    case Kind::Str:
      out = "string ";
      append_debug_quoted(out, text);
      return out;
    case Kind::Bytes:
      return "byte array";
    case Kind::Null:
      return "null";
    case Kind::Unit:
      return "unit value";
    case Kind::Option:
      return "Option value";
    case Kind::UnitVariant:
      return "unit variant";
    case Kind::NewtypeStruct:
      return "newtype struct";
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    // The digits come ready as text, so the result reads like the Unsigned and Signed cases
    // without passing through a 64-bit field.
    case Kind::IntegerText:
      return "integer `" + std::string(text) + "`";
    // The text is the entire description, with no prefix or quoting added.
    case Kind::Other:
      return std::string(text);
  }
  // Reached only when the kind matches no case above, and then the result is empty.
  return out;
}

// The expected text is added unquoted, so callers pass a finished phrase: Unsigned 5 with "string
// or map" gives "invalid type: integer `5`, expected string or map".
Error Error::invalid_type(const Unexpected& found, std::string_view expected) {
  std::string m = "invalid type: ";
  m.append(found.render()).append(", expected ").append(expected);
  return {Kind::InvalidType, std::move(m)};
}

Error Error::invalid_value(const Unexpected& found, std::string_view expected) {
  std::string m = "invalid value: ";
  m.append(found.render()).append(", expected ").append(expected);
  return {Kind::InvalidValue, std::move(m)};
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  m.append(std::to_string(length)).append(", expected ").append(expected);
  return {Kind::InvalidLength, std::move(m)};
}

// The key is copied between the backticks without escaping.
Error Error::missing_field(std::string_view key) {
  std::string m = "missing field `";
  m.append(key).push_back('`');
  return {Kind::MissingField, std::move(m)};
}

Error Error::duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m.append(key).push_back('`');
  return {Kind::DuplicateField, std::move(m)};
}

// The names are copied into the message, so the array need only live for the call and hold at
// least count entries.
Error Error::unknown_variant_of(std::string_view given, const std::string_view* names,
                                std::size_t count) {
  std::string message = "unknown variant `";
  // A name given as bytes is shown as text, invalid sequences replaced.
  message.append(base::utf8::valid(given) ? std::string(given) : base::utf8::decode_lossy(given));
  message.append("`, expected ").append(expected_names(names, count));
  return {Kind::UnknownVariant, std::move(message)};
}

// An empty type name stands for None, which is worded without "object".
Error Error::wrong_type(std::string_view type_name, std::string_view cls) {
  std::string m = "unexpected type: ";
  if (type_name.empty()) {
    m.append("'None' is not an instance of '");
  } else {
    m.append("'").append(type_name).append("' object is not an instance of '");
  }
  m.append(cls).push_back('\'');
  return custom(std::move(m));
}

Error Error::unsupported_type(std::string_view type_name) {
  return custom("unsupported type " + std::string(type_name));
}

std::string Error::text() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

// With a count of zero names is not read, so it may be null. Three names give "one of `a`, `b`,
// `c`".
std::string expected_names(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 0) return "there are no variants";
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.append(", ");
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

// Only a count of one takes the singular; zero gives "0 elements".
std::string with_elements(std::string_view head, std::size_t count) {
  std::string out(head);
  out.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
  return out;
}

}  // namespace vornex::serde
