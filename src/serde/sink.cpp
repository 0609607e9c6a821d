// The JSON text and JSON value writers.
#include "serde/sink.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "serde/numbers.h"
#include "serde/text_source.h"

namespace vornex::serde {

// Copies plain bytes in runs: `run` marks the first byte not yet written, and a byte that needs
// escaping first flushes the run before it. For ab"c that appends ab, then \", then c. UTF-8 is
// not checked here; TextSink::key and TextSink::string check it before they call.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void TextSink::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Writes the separator a value needs. After a key it is already there, so only the flag is
// cleared; at the root there is none. In [1,2] the count is 0 at the 1 and 1 at the 2, so the one
// comma goes before the 2.
void TextSink::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent(levels_.size());
}

// Needs an open object. The member is counted here, and after_key_ keeps before_value from
// counting it again. A key with invalid UTF-8 is still written; the failure is only recorded.
void TextSink::key(std::string_view k) {
  Level& level = levels_.back();
  if (level.count++ > 0) out_.push_back(',');
  if (pretty_) newline_indent(levels_.size());
  if (!base::utf8::valid(k)) fail(Error::syntax(Syntax::InvalidUnicodeCodePoint));
  append_json_string(out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void TextSink::open(char c) {
  before_value();
  // The reader refuses the 128th level; so does the writer.
  if (levels_.size() + 1 >= static_cast<std::size_t>(kDepthBudget))
    fail(Error::syntax(Syntax::RecursionLimitExceeded));
  // Reached after a depth failure too: the level is pushed all the same, so that the matching
  // close() has one to pop.
  out_.push_back(c);
  levels_.push_back({});
}

void TextSink::close(char c) {
  std::size_t count = levels_.back().count;
  // Popped before indenting, so that the bracket lines up with the line that opened it. An empty
  // container skips the line break and stays [] or {}.
  levels_.pop_back();
  if (pretty_ && count > 0) newline_indent(levels_.size());
  out_.push_back(c);
}

namespace {

/// A 64-bit integer in decimal; 24 characters hold any.
template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  // to_chars writes no terminating zero, so the length comes from `end`.
  out.append(buf, end);
}

}  // namespace

void TextSink::unsigned_int(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void TextSink::signed_int(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}

Error non_finite_float(double v) {
  return Error::invalid_value(Unexpected::floating(v), "a finite number");
}

void TextSink::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    fail(non_finite_float(v));
    // The null fills the place of the value, so a key already written is not left without one.
    out_.append("null");
    return;
  }
  append_f64(out_, v, exponent_sign_);
}

void TextSink::f32(float v) {
  before_value();
  if (!std::isfinite(v)) {
    fail(non_finite_float(v));
    out_.append("null");
    return;
  }
  append_f32(out_, v, exponent_sign_);
}

void TextSink::string(std::string_view v) {
  before_value();
  if (!base::utf8::valid(v)) fail(Error::syntax(Syntax::InvalidUnicodeCodePoint));
  append_json_string(out_, v);
}

void TextSink::value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      null();
      return;
    case json::Value::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case json::Value::value_t::number_unsigned:
      unsigned_int(v.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_integer:
      signed_int(v.get<std::int64_t>());
      return;
    case json::Value::value_t::number_float: {
      // A free JSON value holds finite numbers only; a NaN that got in is written as null.
      double d = v.get<double>();
      if (std::isfinite(d)) {
        f64(d);
      } else {
        // Not f64(), which would record an error as well.
        null();
      }
      return;
    }
    case json::Value::value_t::string:
      string(v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array:
      begin_array();
      for (const auto& item : v) {
        // Once a nested value has failed, the enclosing loops stop too, but each container is
        // still closed so that levels_ stays balanced.
        if (failed()) break;
        value(item);
      }
      end_array();
      return;
    case json::Value::value_t::object:
      begin_object();
      for (const auto& [k, item] : v.get_ref<const json::Value::object_t&>()) {
        if (failed()) break;
        key(k);
        value(item);
      }
      end_object();
      return;
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded:
      fail(Error::invalid_type(Unexpected::of(Unexpected::Kind::Bytes), "any valid JSON value"));
      null();
      return;
  }
}

// Finds where the next value goes: the root, a new array element, or the member named by the last
// key(). The pointers in stack_ stay valid because a parent gains no element while a child of it
// is open.
json::Value& ValueSink::slot() {
  if (stack_.empty()) return root_;
  json::Value& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(nullptr);
    return top.back();
  }
  // One key_ serves all depths, since a nested container takes its slot here before its own keys
  // overwrite it. A repeated key lands on the same member and replaces it.
  return top[key_];
}

void ValueSink::open(json::Value empty) {
  if (stack_.size() + 1 >= static_cast<std::size_t>(kDepthBudget))
    fail(Error::syntax(Syntax::RecursionLimitExceeded));
  // Also done after a depth failure, so that the pop in end_array or end_object has its push.
  json::Value& s = slot();
  s = std::move(empty);
  stack_.push_back(&s);
}

void ValueSink::f64(double v) {
  if (!std::isfinite(v)) {
    fail(non_finite_float(v));
    null();
    return;
  }
  put(json::Value(v));
}

void ValueSink::value(const json::Value& v) {
  if (v.is_binary() || v.is_discarded()) {
    fail(Error::invalid_type(Unexpected::of(Unexpected::Kind::Bytes), "any valid JSON value"));
    null();
    return;
  }
  // Deep values go through the generic path so that depth and non-finite floats are
  // checked; flat ones are copied.
  if (v.is_structured()) {
    if (v.is_array()) {
      begin_array();
      for (const auto& item : v) {
        if (failed()) break;
        value(item);
      }
      end_array();
    } else {
      begin_object();
      for (const auto& [k, item] : v.get_ref<const json::Value::object_t&>()) {
        if (failed()) break;
        key(k);
        value(item);
      }
      end_object();
    }
    return;
  }
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    null();  // a free JSON value holds finite numbers only
    return;
  }
  put(v);
}

}  // namespace vornex::serde
