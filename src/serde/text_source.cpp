// The JSON-text reading route: lexing, numbers, strings, skipping and building values.
#include "serde/text_source.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace vornex::serde {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, which parse_str turns
// into InvalidEscape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the -1 peek_ws gives at the end of input can be passed in; it counts as no
// digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

/// What follows the first character of the literal it opens: 'n' null, 't' true, 'f' false.
std::string_view literal_rest(int c) {
  // Whatever is neither n nor t gets the rest of "false", so the caller must already know that c
  // is one of the three.
  return c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
}

}  // namespace

Position TextSource::position_of(std::size_t index) const {
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, index - start};
}

Result<void> TextSource::finish() {
  // Only whitespace may follow the value; peek_ws gives -1 when nothing else is left.
  if (peek_ws() != -1) return std::unexpected(peek_error(Syntax::TrailingCharacters));
  return {};
}

// Matches the rest of a literal whose first character is already consumed. "nu" ends in
// EofWhileParsingValue, "nux" in ExpectedIdent. What follows the literal is not looked at: in
// "nullx" the x is left for the next step to refuse.
Result<void> TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingValue));
    char c = s_[i_++];
    if (c != expected) return std::unexpected(error(Syntax::ExpectedIdent));
  }
  return {};
}

// Reads a string whose opening quote is already consumed and steps past the closing one. The
// result points into the input when there was no escape, otherwise into `scratch`, so it lasts
// only until that buffer is used again.
Result<std::string_view> TextSource::parse_str(std::string& scratch) {
  const std::size_t start = i_;
  bool ascii = true;
  // Fast path: no escape, the view points into the input.
  while (i_ < n_) {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      std::string_view view(s_ + start, i_ - start);
      ++i_;
      // Bytes below 0x80 are valid UTF-8 on their own, so the check runs only when a higher byte
      // was seen.
      if (!ascii && !base::utf8::valid(view))
        return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
      return view;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      // Consumed before the error is built, so i_ already stands past the offending byte; other
      // error paths here do the same.
      ++i_;
      return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
    }
    ascii &= c < 0x80;
    ++i_;
  }
  if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingString));
  // Slow path: decode escapes into the scratch buffer.
  scratch.assign(s_ + start, i_ - start);
  // From here the raw text between escapes is checked one segment at a time, beginning with what
  // the fast path has read. An escape cannot complete a multi-byte sequence, so each segment must
  // be valid by itself.
  bool raw_ascii = ascii;
  std::size_t segment_start = start;
  auto flush_check = [&](std::size_t seg_end) -> bool {
    if (raw_ascii) return true;
    return base::utf8::valid(std::string_view(s_ + segment_start, seg_end - segment_start));
  };
  for (;;) {
    if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      // Runs while i_ is still on the quote, so the segment ends just before it.
      bool ok = flush_check(i_);
      ++i_;
      if (!ok) return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
      return std::string_view(scratch);
    }
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error(Syntax::ControlCharacterWhileParsingString));
    }
    if (c != '\\') {
      raw_ascii &= c < 0x80;
      scratch.push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    // The segment has to be checked before the escape is decoded, because segment_start moves past
    // the escape afterwards.
    if (!flush_check(i_)) {
      // Report invalid UTF-8 where the string would have ended; find its end first.
      while (i_ < n_ && s_[i_] != '"') i_ += (s_[i_] == '\\') ? 2 : 1;
      if (i_ >= n_) {
        // A backslash as the last byte makes the scan step two bytes and land past the end; this
        // brings i_ back into range.
        i_ = n_;
        return std::unexpected(error(Syntax::EofWhileParsingString));
      }
      ++i_;
      return std::unexpected(error(Syntax::InvalidUnicodeCodePoint));
    }
    ++i_;  // the backslash
    if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingString));
    char e = s_[i_++];
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          if (i_ + 4 > n_) {
            i_ = n_;
            return std::unexpected(error(Syntax::EofWhileParsingString));
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_digit(s_[i_++]);
            if (h < 0) return std::unexpected(error(Syntax::InvalidEscape));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto n1 = hex4();
        if (!n1) return std::unexpected(std::move(n1.error()));
        std::uint32_t cp = *n1;
        // A low surrogate may only come second in a pair, so one standing first is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingString));
          if (s_[i_] != '\\') {
            ++i_;
            return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
          }
          ++i_;
          if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingString));
          if (s_[i_] != 'u') {
            ++i_;
            return std::unexpected(error(Syntax::UnexpectedEndOfHexEscape));
          }
          ++i_;
          auto n2 = hex4();
          if (!n2) return std::unexpected(std::move(n2.error()));
          if (*n2 < 0xDC00 || *n2 > 0xDFFF)
            return std::unexpected(error(Syntax::LoneLeadingSurrogateInHexEscape));
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        base::utf8::append(scratch, cp);
        break;
      }
      default:
        return std::unexpected(error(Syntax::InvalidEscape));
    }
    // The next raw segment starts after the escape and counts as ASCII until a higher byte turns
    // up.
    segment_start = i_;
    raw_ascii = true;
  }
}

// Walks the JSON number grammar first, gathering the integer digits, then picks the kind: Unsigned
// without a minus sign, Signed for negative integers that fit 64 bits, Float for the rest. Text
// after the number is left unread.
Result<TextSource::Number> TextSource::parse_number() {
  const std::size_t start = i_;
  bool negative = false;
  if (i_ < n_ && s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingValue));
  char first = s_[i_++];
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone, so 01 is refused while 0, 0.5 and 0e1 pass.
    if (i_ < n_ && is_digit(s_[i_])) return std::unexpected(peek_error(Syntax::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    mantissa = static_cast<std::uint64_t>(first - '0');
    while (i_ < n_ && is_digit(s_[i_])) {
      unsigned d = static_cast<unsigned>(s_[i_] - '0');
      // Tests before multiplying, so the mantissa itself never wraps. With 1844674407370955161
      // read so far, a 5 still fits and gives the largest 64-bit value, while a 6 sets overflow.
      // After that the digits are only walked over.
      if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mantissa = mantissa * 10 + d;
      ++i_;
    }
  } else {
    return std::unexpected(error(Syntax::InvalidNumber));
  }
  bool is_float = overflow;
  bool saw_fraction_or_exponent = false;
  if (i_ < n_ && s_[i_] == '.') {
    is_float = true;
    saw_fraction_or_exponent = true;
    ++i_;
    if (i_ >= n_) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
    if (!is_digit(s_[i_])) return std::unexpected(peek_error(Syntax::InvalidNumber));
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  bool negative_exponent = false;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    saw_fraction_or_exponent = true;
    ++i_;
    // The sign is remembered because it decides below whether an out-of-range result becomes zero
    // or an error.
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) negative_exponent = s_[i_++] == '-';
    if (i_ >= n_) return std::unexpected(error(Syntax::EofWhileParsingValue));
    if (!is_digit(s_[i_])) {
      ++i_;
      return std::unexpected(error(Syntax::InvalidNumber));
    }
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }
  Number n{};
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = mantissa;
      return n;
    }
    // The bound is 2^63, the size of the smallest signed value, one more than the largest positive
    // one. Zero is left out because an integer cannot keep the sign of -0.
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      // Negated while unsigned, where wrapping is defined: for 2^63 the result is still 2^63,
      // which converts to the smallest int64_t. Negating after the cast would overflow for that
      // value.
      n.i = static_cast<std::int64_t>(0 - mantissa);
      return n;
    }
    // -0 and integers below the signed range read as floats.
  }
  n.kind = Number::Kind::Float;
  if (!saw_fraction_or_exponent && (overflow || (negative && mantissa != 0))) {
    // Only digits, and beyond 64 bits: an integer, kept as written for the messages.
    n.big_integer = true;
    // A view into the input, not a copy, so it is good only as long as the input text is.
    n.literal = std::string_view(s_ + start, i_ - start);
  }
  double value = 0;
  // Converts the whole token again from its text, sign included, instead of using the mantissa,
  // which stops growing on overflow. The grammar is already checked, so the end pointer is not
  // needed.
  auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `value` alone when out of range, so the result is set here: 1e-400 becomes
    // 0 and -1e-400 becomes -0, while 1e400 is NumberOutOfRange.
    if (negative_exponent) {
      value = negative ? -0.0 : 0.0;
    } else {
      return std::unexpected(error(Syntax::NumberOutOfRange));
    }
  }
  n.f = value;
  return n;
}

Unexpected TextSource::found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return Unexpected::unsigned_int(n.u);
    case Number::Kind::Signed:
      return Unexpected::signed_int(n.i);
    case Number::Kind::Float:
      break;
  }
  // A big integer is named by its digits, since n.f may have lost some of them to rounding.
  return n.big_integer ? Unexpected::integer_text(n.literal) : Unexpected::floating(n.f);
}

// Builds the error for a value of the wrong type. Scalars are read to their end first, so a
// malformed one gives its own syntax error instead: "tru" where a string was expected is
// EofWhileParsingValue. Arrays and objects are told by their bracket and not read.
Error TextSource::peek_invalid_type(std::string_view expected) {
  int c = peek_ws();
  Unexpected found;
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      eat();
      if (auto r = parse_ident(literal_rest(c)); !r) return std::move(r.error());
      found = c == 'n' ? Unexpected::of(Unexpected::Kind::Null) : Unexpected::boolean(c == 't');
      break;
    case '"': {
      eat();
      auto s = parse_str(scratch_);
      if (!s) return std::move(s.error());
      // Built right here while *s is at hand; the view may point into scratch_, which the next
      // string read overwrites.
      return locate(Error::invalid_type(Unexpected::str(*s), expected));
    }
    case '[':
      found = Unexpected::of(Unexpected::Kind::Seq);
      break;
    case '{':
      found = Unexpected::of(Unexpected::Kind::Map);
      break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::move(n.error());
        found = found_number(*n);
        break;
      }
      if (c == -1) return peek_error(Syntax::EofWhileParsingValue);
      return peek_error(Syntax::ExpectedValue);
  }
  return locate(Error::invalid_type(found, expected));
}

// Says whether an element follows and leaves the input on its first character. The closing bracket
// is not consumed; that is up to end_seq or the caller. `first` must be true on entry for a new
// array and is cleared here.
Result<bool> TextSource::has_next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  // A comma counts as a separator only after an element. In [,1] it is taken for the start of a
  // value, and the value reader refuses it.
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Syntax::ExpectedListCommaOrEnd));
  }
  // Reached with a bracket only after a comma, as in [1,].
  if (c == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return true;
}

// The object counterpart of has_next_element. True means that the input stands on the opening
// quote of a key, which read_key relies on. In {,"a":1} the first comma is reported as
// KeyMustBeAString.
Result<bool> TextSource::has_next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error(Syntax::ExpectedObjectCommaOrEnd));
  }
  if (c == '"') return true;
  if (c == '}') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return std::unexpected(peek_error(Syntax::KeyMustBeAString));
}

Result<std::string_view> TextSource::read_key() {
  eat();  // the opening quote, checked by has_next_key
  // Keys have a buffer of their own, so a key with escapes stays readable while its value is read
  // as a string into scratch_. A key of a nested object does overwrite it.
  return parse_str(key_scratch_);
}

// Consumes the colon between key and value, with whitespace allowed before it; the value reader
// skips what comes after.
Result<void> TextSource::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  return std::unexpected(peek_error(Syntax::ExpectedColon));
}

// Consumes the closing bracket. It also serves a reader that stopped before the end of the array:
// elements still left give TrailingCharacters, but a comma directly before the bracket gives
// TrailingComma.
Result<void> TextSource::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return std::unexpected(peek_error(Syntax::TrailingComma));
    return std::unexpected(peek_error(Syntax::TrailingCharacters));
  }
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingList));
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

// Consumes the closing brace. Unlike end_seq, it reports any comma found here as TrailingComma,
// without looking at what follows.
Result<void> TextSource::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(Syntax::TrailingComma));
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingObject));
  return std::unexpected(peek_error(Syntax::TrailingCharacters));
}

Result<void> TextSource::read_null() {
  int c = peek_ws();
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  // peek_invalid_type reads on through the wrong value, so the error may be a syntax error in that
  // value.
  return std::unexpected(peek_invalid_type("unit"));
}

Result<void> TextSource::read_unit_content() {
  // On this route the content of a unit variant has to be a literal null.
  return read_null();
}

// Accepts the literals only; a number or the string "true" goes to peek_invalid_type.
Result<bool> TextSource::read_bool() {
  int c = peek_ws();
  if (c == 't') {
    eat();
    if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (c == 'f') {
    eat();
    if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
    return false;
  }
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return std::unexpected(peek_invalid_type("a boolean"));
}

// The written form decides the error. With max 255, 300 and -5 are invalid values, while 1.5 and
// also 1e2 are invalid types, because a fraction or an exponent makes a number a Float whatever
// its value.
Result<std::uint64_t> TextSource::read_unsigned(std::string_view expected, std::uint64_t max) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      return std::unexpected(
          locate(Error::invalid_value(Unexpected::unsigned_int(n->u), expected)));
    case Number::Kind::Signed:
      return std::unexpected(locate(Error::invalid_value(Unexpected::signed_int(n->i), expected)));
    case Number::Kind::Float:
      // An integer beyond 64 bits is out of range, not a float: named as it was written.
      if (n->big_integer)
        return std::unexpected(locate(Error::invalid_value(found_number(*n), expected)));
      break;
  }
  return std::unexpected(locate(Error::invalid_type(Unexpected::floating(n->f), expected)));
}

Result<std::int64_t> TextSource::read_signed(std::string_view expected, std::int64_t min,
                                             std::int64_t max) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // Needs max to be zero or more, or the cast would turn it into a huge bound. A number
      // without a minus sign is not compared with min, so min must not be above zero.
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      return std::unexpected(
          locate(Error::invalid_value(Unexpected::unsigned_int(n->u), expected)));
    case Number::Kind::Signed:
      if (n->i >= min && n->i <= max) return n->i;
      return std::unexpected(locate(Error::invalid_value(Unexpected::signed_int(n->i), expected)));
    case Number::Kind::Float:
      // An integer beyond 64 bits is out of range, not a float: named as it was written.
      if (n->big_integer)
        return std::unexpected(locate(Error::invalid_value(found_number(*n), expected)));
      break;
  }
  return std::unexpected(locate(Error::invalid_type(Unexpected::floating(n->f), expected)));
}

// Integers are accepted where a float is expected, so 3 reads as 3.0.
Result<double> TextSource::read_float(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_invalid_type(expected));
  auto n = parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // Rounds above 2^53: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n->u);
    case Number::Kind::Signed:
      return static_cast<double>(n->i);
    case Number::Kind::Float:
      return n->f;
  }
  return n->f;
}

Result<std::string_view> TextSource::read_string(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  if (c != '"') return std::unexpected(peek_invalid_type(expected));
  eat();
  // The view may point into scratch_, so the caller must use or copy it before the next read.
  return parse_str(scratch_);
}

Result<Identifier> TextSource::read_identifier() {
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(std::move(name.error()));
  // The index stays empty because this route knows variants by name only; a number fails in
  // read_string. The name is the view read_string gave and lasts no longer.
  return Identifier{*name, std::nullopt};
}

// Reads one value and drops it, still checking its syntax. In [1,{}] the 1 is read, next_value
// takes the comma, the empty object is opened and closed at once, and the closing bracket then
// empties the stack and ends the loop. Strings and keys go through scratch_, not key_scratch_, so
// a key the caller still holds is not overwritten.
Result<void> TextSource::skip() {
  // Iterative, so skipping costs no stack; the nesting budget still applies.
  std::string& ignored = scratch_;
  bool first = true;
  std::string stack;  // '[' or '{' per open level
  // Whether the innermost container holds another value; an object's key and colon are read
  // past, so that the value comes next.
  auto next_value = [&]() -> Result<bool> {
    if (stack.back() == '[') return has_next_element(first);
    auto more = has_next_key(first);
    if (!more || !*more) return more;
    // The opening quote, which has_next_key has seen but not consumed.
    eat();
    if (auto s = parse_str(ignored); !s) return std::unexpected(std::move(s.error()));
    if (auto r = parse_colon(); !r) return std::unexpected(std::move(r.error()));
    return true;
  };
  // Consumes the bracket, gives back the level taken by enter() and drops it from the stack. The
  // two counts have to move together.
  auto close = [&] {
    eat();
    leave();
    stack.pop_back();
  };
  for (;;) {
    int c = peek_ws();
    // One value.
    switch (c) {
      case -1:
        return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
      case 'n':
      case 't':
      case 'f':
        eat();
        if (auto r = parse_ident(literal_rest(c)); !r) return r;
        break;
      case '"': {
        eat();
        if (auto s = parse_str(ignored); !s) return std::unexpected(std::move(s.error()));
        break;
      }
      case '[':
      case '{': {
        if (auto r = enter(); !r) return r;
        stack.push_back(static_cast<char>(c));
        // One flag serves all levels: it is true only right after a container opens.
        first = true;
        auto more = next_value();
        if (!more) return std::unexpected(std::move(more.error()));
        // The container has a first value, so go round again and read it before looking for a
        // closing bracket.
        if (*more) continue;
        close();  // an empty container
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          if (auto n = parse_number(); !n) return std::unexpected(std::move(n.error()));
          break;
        }
        return std::unexpected(peek_error(Syntax::ExpectedValue));
    }
    // After a value: continue the enclosing containers or close them.
    for (;;) {
      if (stack.empty()) return {};
      // A value has just ended, so the container around it is no longer at its start, even when
      // the value was an empty container that had set the flag.
      first = false;
      auto more = next_value();
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) break;
      // The closed container is itself a finished value of its parent, so the loop asks the parent
      // next.
      close();
    }
  }
}

Result<json::Value> TextSource::read_value() {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return parse_tree_at<json::Value>(c);
}

namespace {

/// How one tree type is built; the text parser below is written once against these hooks.
template <class T>
struct TreeOf;

// Builds the JSON value. Here push and insert need a value made by seq() and map(), since they
// reach straight into the array or object inside it.
template <>
struct TreeOf<json::Value> {
  static json::Value null() { return json::Value(nullptr); }
  static json::Value boolean(bool b) { return json::Value(b); }
  static json::Value string(std::string s) { return json::Value(std::move(s)); }
  static json::Value unsigned_int(std::uint64_t u) { return json::Value(u); }
  static json::Value signed_int(std::int64_t i) { return json::Value(i); }
  static json::Value floating(double f) { return json::Value(f); }
  static json::Value seq() { return json::Value::array(); }
  static void push(json::Value& seq, json::Value v) { seq.get_ref<json::Value::array_t&>().push_back(std::move(v)); }
  static json::Value map() { return json::Value::object(); }
  // A repeated key: the later wins.
  static void insert(json::Value& map, std::string_view key, json::Value v) {
    map.get_ref<json::Value::object_t&>().insert_or_assign(std::string(key), std::move(v));
  }
};

// Builds the buffered form. From {"a":1,"a":2} it keeps two entries where the JSON value keeps
// only the 2.
template <>
struct TreeOf<Content> {
  static Content null() { return Content::unit(); }
  static Content boolean(bool b) { return Content::boolean(b); }
  static Content string(std::string s) { return Content::string(std::move(s)); }
  static Content unsigned_int(std::uint64_t u) { return Content::unsigned_int(u); }
  static Content signed_int(std::int64_t i) { return Content::signed_int(i); }
  static Content floating(double f) { return Content::floating(f); }
  static Content seq() { return Content::seq(); }
  static void push(Content& seq, Content v) { seq.items.push_back(std::move(v)); }
  static Content map() { return Content::map(); }
  // Buffered maps keep every entry in order; the visitor decides about repeats.
  static void insert(Content& map, std::string_view key, Content v) {
    map.entries.emplace_back(Content::string(std::string(key)), std::move(v));
  }
};

}  // namespace

// Builds a tree from the value that starts with c, which must come from peek_ws and still be
// unread. It calls itself for nested values, so stack use grows with depth and enter() has to run
// before each descent.
template <class T>
Result<T> TextSource::parse_tree_at(int c) {
  using B = TreeOf<T>;
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      eat();
      if (auto r = parse_ident(literal_rest(c)); !r) return std::unexpected(std::move(r.error()));
      if (c == 'n') return B::null();
      return B::boolean(c == 't');
    case '"': {
      eat();
      auto s = parse_str(scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      // Copied, because the view may point into scratch_, which the next string overwrites.
      return B::string(std::string(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      T seq = B::seq();
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        // Leaves the closing bracket unread for end_seq below.
        if (!*more) break;
        auto v = parse_tree_at<T>(peek_ws());
        // An error in a nested value is passed up unchanged, and the partly built tree is dropped.
        if (!v) return v;
        B::push(seq, std::move(*v));
      }
      // Matches the enter() above. Siblings do not add up: in [[],[]] the second inner array is at
      // the same depth as the first.
      leave();
      if (auto r = end_seq(); !r) return std::unexpected(std::move(r.error()));
      return seq;
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      T map = B::map();
      bool first = true;
      for (;;) {
        auto more = has_next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto key = read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // Copied before the value is read, because a nested object reads its keys into the same
        // key_scratch_.
        std::string k(*key);
        if (auto r = parse_colon(); !r) return std::unexpected(std::move(r.error()));
        auto v = parse_tree_at<T>(peek_ws());
        if (!v) return v;
        B::insert(map, k, std::move(*v));
      }
      leave();
      if (auto r = end_map(); !r) return std::unexpected(std::move(r.error()));
      return map;
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case Number::Kind::Unsigned:
            return B::unsigned_int(n->u);
          case Number::Kind::Signed:
            return B::signed_int(n->i);
          case Number::Kind::Float:
            // The tree keeps only the double, so an integer beyond 64 bits loses the digits held
            // in n->literal.
            return B::floating(n->f);
        }
      }
      if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
      return std::unexpected(peek_error(Syntax::ExpectedValue));
  }
}

// Same parser as read_value, but into Content, so that repeated keys and their order survive until
// the buffered value is read.
Result<Content> TextSource::read_content() {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error(Syntax::EofWhileParsingValue));
  return parse_tree_at<Content>(c);
}

}  // namespace vornex::serde
