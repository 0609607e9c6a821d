// The JSON-value and buffered reading routes: their scalar readers and the conversions
// between JSON values and buffered values.
#include "serde/value_source.h"

#include <cmath>

#include "base/utf8.h"
#include "serde/buffered_source.h"

namespace vornex::serde {

// ---- JSON value ---------------------------------------------------------------------

Unexpected unexpected_of(const json::Value& v) {
  using K = Unexpected::Kind;
  switch (v.type()) {
    case json::Value::value_t::null:
      return Unexpected::of(K::Null);
    case json::Value::value_t::boolean:
      return Unexpected::boolean(v.get<bool>());
    case json::Value::value_t::number_unsigned:
      return Unexpected::unsigned_int(v.get<std::uint64_t>());
    // A non-negative value held in the signed type is reported as unsigned, so 7 gets the same
    // description whichever integer type stores it; only a negative such as -7 is described as
    // signed.
    case json::Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      return i < 0 ? Unexpected::signed_int(i)
                   : Unexpected::unsigned_int(static_cast<std::uint64_t>(i));
    }
    case json::Value::value_t::number_float:
      return Unexpected::floating(v.get<double>());
    case json::Value::value_t::string:
      return Unexpected::str(v.get_ref<const std::string&>());
    case json::Value::value_t::array:
      return Unexpected::of(K::Seq);
    case json::Value::value_t::object:
      return Unexpected::of(K::Map);
    case json::Value::value_t::binary:
      return Unexpected::of(K::Bytes);
    // A discarded value, the parser's mark for failed input, shares the unit description below,
    // which also serves as the return after the switch.
    case json::Value::value_t::discarded:
      break;
  }
  return Unexpected::of(K::Unit);
}

// Recurses through arrays and objects, so the result holds its own copies and does not depend on
// `v` afterwards. Null has no case of its own and becomes a unit through the default branch.
Content content_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean:
      return Content::boolean(v.get<bool>());
    case json::Value::value_t::number_unsigned:
      return Content::unsigned_int(v.get<std::uint64_t>());
    case json::Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // The sign picks the buffered kind: -3 becomes a signed integer, while 3 becomes an unsigned
      // one even if the JSON value stored it as signed.
      return i < 0 ? Content::signed_int(i) : Content::unsigned_int(static_cast<std::uint64_t>(i));
    }
    case json::Value::value_t::number_float:
      return Content::floating(v.get<double>());
    case json::Value::value_t::string:
      return Content::string(v.get<std::string>());
    case json::Value::value_t::array: {
      Content c = Content::seq();
      c.items.reserve(v.size());
      for (const auto& item : v) c.items.push_back(content_of(item));
      return c;
    }
    case json::Value::value_t::object: {
      Content c = Content::map();
      c.entries.reserve(v.size());
      // Entries are appended in the object's iteration order, and each key becomes a string
      // content, which is the form `value_of` needs to turn the map back into an object.
      for (const auto& [key, item] : v.items())
        c.entries.emplace_back(Content::string(key), content_of(item));
      return c;
    }
    case json::Value::value_t::binary: {
      const auto& bin = v.get_binary();
      return Content::bytes(std::string(bin.begin(), bin.end()));
    }
    default:
      return Content::unit();
  }
}

Result<void> ValueSource::read_null() {
  if (v_->is_null()) return {};
  return std::unexpected(type_error("unit"));
}

Result<bool> ValueSource::read_bool() {
  if (v_->is_boolean()) return v_->get<bool>();
  return std::unexpected(type_error("a boolean"));
}

// A number with the wrong range is an invalid value, while a non-number or a float is an invalid
// type. With `max` 255, 300 and -1 give the first error, and 3.0 or "3" give the second.
Result<std::uint64_t> ValueSource::read_unsigned(std::string_view expected, std::uint64_t max) {
  // The signed type can also hold non-negative numbers, so both storage types are accepted here.
  // Past this branch an integer can only be negative.
  if (v_->is_number_unsigned() || (v_->is_number_integer() && v_->get<std::int64_t>() >= 0)) {
    auto u = v_->is_number_unsigned() ? v_->get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(v_->get<std::int64_t>());
    if (u <= max) return u;
    return std::unexpected(Error::invalid_value(Unexpected::unsigned_int(u), expected));
  }
  if (v_->is_number_integer())
    return std::unexpected(Error::invalid_value(unexpected_of(*v_), expected));
  return std::unexpected(type_error(expected));
}

// `max` must not be negative, because it is cast to unsigned for the comparison below. Floats are
// refused as a wrong type even when they have no fraction.
Result<std::int64_t> ValueSource::read_signed(std::string_view expected, std::int64_t min,
                                              std::int64_t max) {
  // This test has to come before the integer one, since `is_number_integer` is also true for
  // unsigned storage. Read as signed, 2^63 would wrap to a negative number and could pass the
  // range check.
  if (v_->is_number_unsigned()) {
    auto u = v_->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    return std::unexpected(Error::invalid_value(Unexpected::unsigned_int(u), expected));
  }
  if (v_->is_number_integer()) {
    auto i = v_->get<std::int64_t>();
    if (i >= min && i <= max) return i;
    return std::unexpected(Error::invalid_value(unexpected_of(*v_), expected));
  }
  return std::unexpected(type_error(expected));
}

// Integers are accepted and converted; beyond 2^53 the nearest double may differ from the stored
// integer.
Result<double> ValueSource::read_float(std::string_view expected) {
  if (v_->is_number()) return v_->get<double>();
  return std::unexpected(type_error(expected));
}

// The view points into the JSON value's own string, so it holds only while that value is alive and
// unchanged.
Result<std::string_view> ValueSource::read_string(std::string_view expected) {
  if (v_->is_string()) return std::string_view(v_->get_ref<const std::string&>());
  return std::unexpected(type_error(expected));
}

Result<json::Value> ValueSource::read_value() {
  // Binary data has no JSON text form. The refusal carries the same message that `value_of` gives
  // for buffered bytes.
  if (v_->is_binary())
    return std::unexpected(
        Error::invalid_type(Unexpected::of(Unexpected::Kind::Bytes), "any valid JSON value"));
  return *v_;
}

Result<Content> ValueSource::read_content() {
  return content_of(*v_);
}

Result<Identifier> ValueSource::read_identifier() {
  if (v_->is_string()) return Identifier{v_->get_ref<const std::string&>(), std::nullopt};
  return std::unexpected(type_error("variant identifier"));
}

// Accepts an empty object as well as null, which `read_null` does not. The object test is needed
// because `empty()` is also true for an empty array, and that must stay an error.
Result<void> ValueSource::read_unit_content() {
  if (v_->is_null() || (v_->is_object() && v_->empty())) return {};
  return std::unexpected(type_error("unit"));
}

// ---- buffered value -----------------------------------------------------------------

Unexpected unexpected_of(const Content& c, Unexpected::Kind null_kind) {
  using K = Content::Kind;
  // The numeric widths collapse to unsigned, signed or floating. Unlike the JSON overload, a
  // signed kind stays signed in the description even when its value is not negative. A unit is
  // named by `null_kind`, so the caller decides how an absent value reads in the message.
  switch (c.kind) {
    case K::Bool:
      return Unexpected::boolean(c.b);
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      return Unexpected::unsigned_int(c.u);
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
      return Unexpected::signed_int(c.i);
    case K::F32:
    case K::F64:
      return Unexpected::floating(c.f);
    case K::Char:
      return {.kind = Unexpected::Kind::Char, .text = c.s};
    case K::String:
      return Unexpected::str(c.s);
    case K::Bytes:
      return Unexpected::of(Unexpected::Kind::Bytes);
    case K::None:
      return Unexpected::of(Unexpected::Kind::Option);
    case K::Some:
      return Unexpected::of(Unexpected::Kind::Option);
    case K::Unit:
      return Unexpected::of(null_kind);
    case K::Newtype:
      return Unexpected::of(Unexpected::Kind::NewtypeStruct);
    case K::Seq:
      return Unexpected::of(Unexpected::Kind::Seq);
    case K::Map:
      return Unexpected::of(Unexpected::Kind::Map);
  }
  return Unexpected::of(null_kind);
}

// Converts depth first and stops at the first part that cannot be expressed, returning that error
// instead of a partial value. Bytes and maps with non-text keys are the failing inputs.
Result<json::Value> value_of(const Content& c) {
  using K = Content::Kind;
  switch (c.kind) {
    case K::Bool:
      return json::Value(c.b);
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      return json::Value(c.u);
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
      // Non-negative integers are stored as unsigned, matching what the JSON parser does with
      // them: an I32 of 5 becomes unsigned 5, and -5 stays signed.
      return c.i < 0 ? json::Value(c.i) : json::Value(static_cast<std::uint64_t>(c.i));
    case K::F32:
    case K::F64:
      // JSON has no notation for NaN or the infinities, so they become null instead of an error.
      return std::isfinite(c.f) ? json::Value(c.f) : json::Value(nullptr);
    case K::Char:
    case K::String:
      return json::Value(c.s);
    case K::Bytes:
      return std::unexpected(
          Error::invalid_type(Unexpected::of(Unexpected::Kind::Bytes), "any valid JSON value"));
    case K::None:
    case K::Unit:
      return json::Value(nullptr);
    case K::Some:
    case K::Newtype:
      // The wrapper disappears and only its first item is converted. The empty test guards
      // `front()`, which is undefined on an empty vector.
      if (c.items.empty()) return json::Value(nullptr);
      return value_of(c.items.front());
    case K::Seq: {
      json::Value out = json::Value::array();
      for (const auto& item : c.items) {
        auto v = value_of(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case K::Map: {
      json::Value out = json::Value::object();
      for (const auto& [key, item] : c.entries) {
        // The key is checked before its value is converted, so a bad key is reported ahead of an
        // error inside the value. Integer keys are refused, not turned into text.
        if (key.kind != K::String && key.kind != K::Char)
          return std::unexpected(Error::custom("key must be a string"));
        auto v = value_of(item);
        if (!v) return v;
        // Buffered maps can hold the same key twice, but an object cannot. Assignment lets the
        // last one win: entries a=1, a=2 give an object with a=2.
        out[key.s] = std::move(*v);
      }
      return out;
    }
  }
  return json::Value(nullptr);
}

Result<void> BufferedSource::read_null() {
  if (next_is_null()) return {};
  return std::unexpected(type_error("unit"));
}

Result<bool> BufferedSource::read_bool() {
  if (c_->kind == Content::Kind::Bool) return c_->b;
  return std::unexpected(type_error("a boolean"));
}

// Width is ignored and only the value counts: with `max` 255, a U64 of 200 is accepted and a U16
// of 300 is an invalid value.
Result<std::uint64_t> BufferedSource::read_unsigned(std::string_view expected, std::uint64_t max) {
  using K = Content::Kind;
  switch (c_->kind) {
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      if (c_->u <= max) return c_->u;
      return std::unexpected(Error::invalid_value(Unexpected::unsigned_int(c_->u), expected));
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
      // The sign test must precede the cast, since -1 cast to unsigned is 2^64-1 and would pass
      // when `max` is the full 64-bit range.
      if (c_->i >= 0 && static_cast<std::uint64_t>(c_->i) <= max)
        return static_cast<std::uint64_t>(c_->i);
      return std::unexpected(Error::invalid_value(Unexpected::signed_int(c_->i), expected));
    default:
      return std::unexpected(type_error(expected));
  }
}

Result<std::int64_t> BufferedSource::read_signed(std::string_view expected, std::int64_t min,
                                                 std::int64_t max) {
  using K = Content::Kind;
  switch (c_->kind) {
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      // Comparing as unsigned keeps values above the signed range from wrapping. `max` must be
      // non-negative for this cast to keep its meaning; `min` needs no test because the value
      // cannot be below zero.
      if (c_->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(c_->u);
      return std::unexpected(Error::invalid_value(Unexpected::unsigned_int(c_->u), expected));
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
      if (c_->i >= min && c_->i <= max) return c_->i;
      return std::unexpected(Error::invalid_value(Unexpected::signed_int(c_->i), expected));
    default:
      return std::unexpected(type_error(expected));
  }
}

Result<double> BufferedSource::read_float(std::string_view expected) {
  using K = Content::Kind;
  switch (c_->kind) {
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      return static_cast<double>(c_->u);
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
      return static_cast<double>(c_->i);
    case K::F32:
    case K::F64:
      return c_->f;
    default:
      return std::unexpected(type_error(expected));
  }
}

// The returned view refers to the text inside the buffered value and must not outlive it. Bytes
// pass as text only when they are valid UTF-8; otherwise the error is an invalid value, as the
// kind is acceptable but its content is not.
Result<std::string_view> BufferedSource::read_string(std::string_view expected) {
  using K = Content::Kind;
  if (c_->kind == K::String || c_->kind == K::Char) return std::string_view(c_->s);
  if (c_->kind == K::Bytes) {
    if (base::utf8::valid(c_->s)) return std::string_view(c_->s);
    return std::unexpected(Error::invalid_value(Unexpected::of(Unexpected::Kind::Bytes), expected));
  }
  return std::unexpected(type_error(expected));
}

// An identifier is either text or a numeric index. Only the unsigned kinds supply an index, so a
// signed kind is a type error even when it holds 1. Bytes are passed on without the UTF-8 check
// that `read_string` makes.
Result<Identifier> BufferedSource::read_identifier() {
  using K = Content::Kind;
  switch (c_->kind) {
    case K::String:
    case K::Char:
    case K::Bytes:
      return Identifier{c_->s, std::nullopt};
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      return Identifier{{}, c_->u};
    default:
      return std::unexpected(type_error("variant identifier"));
  }
}

Result<void> BufferedSource::read_unit_content() {
  // An empty map counts as unit content, in line with the JSON route's treatment of an empty
  // object.
  if (next_is_null() || (c_->kind == Content::Kind::Map && c_->entries.empty())) return {};
  return std::unexpected(type_error("unit"));
}

// The error describes `key` and not the value this source stands on, so it is built here instead
// of through `type_error`. The view refers to the key's own storage.
Result<std::string_view> BufferedSource::key_text(const Content& key) const {
  using K = Content::Kind;
  if (key.kind == K::String || key.kind == K::Char || key.kind == K::Bytes)
    return std::string_view(key.s);
  return std::unexpected(Error::invalid_type(unexpected_of(key, null_kind_), "field identifier"));
}

}  // namespace vornex::serde
