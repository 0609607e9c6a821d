// The writing routes: compact or pretty JSON text, and the JSON value. A route (sink)
// is a class with the members below; the record writers are templates over it, so a
// Python-object sink plugs in the same way.
//
//   void null(); void boolean(bool); void unsigned_int(uint64_t); void signed_int(int64_t);
//   void f64(double); void f32(float); void string(string_view); void value(const json::Value&);
//   void begin_object(); void key(string_view); void end_object();
//   void begin_array(); void end_array();
//   void fail(Error);  bool failed() const;
//
// A sink whose form has no NaN or infinity declares `static constexpr bool
// kFiniteFloatsOnly = true`. The generic writers then write such an optional float as
// null (it reads back as none), and the sink refuses one handed to f32/f64 (a required
// float, where null would not read back); inside a free JSON value it becomes null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/numbers.h"

namespace vornex::serde {

enum class Style : std::uint8_t { Compact, Pretty };

/// The error of a JSON writer handed a NaN or an infinity where null would not read back:
/// "invalid value: floating point `NaN`, expected a finite number".
Error non_finite_float(double v);

/// Appends `text` as a JSON string: quotes, backslashes and control characters escaped,
/// everything else copied as is.
void append_json_string(std::string& out, std::string_view text);

/// Writes JSON text into a growing buffer, in the order it is fed.
class TextSink {
 public:
  explicit TextSink(std::string& out, Style style = Style::Compact,
                    ExponentSign exponent_sign = ExponentSign::MinusOnly)
      : out_(out), pretty_(style == Style::Pretty), exponent_sign_(exponent_sign) {}

  static constexpr bool kFiniteFloatsOnly = true;

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  void unsigned_int(std::uint64_t v);
  void signed_int(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);
  void value(const json::Value& v);
  void begin_object() { open('{'); }
  void key(std::string_view k);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool failed() const { return error_.has_value(); }
  std::optional<Error>& error() { return error_; }

 private:
  void before_value();
  void scalar(std::string_view text) {
    before_value();
    out_.append(text);
  }
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);

  struct Level {
    std::size_t count = 0;
  };
  std::string& out_;
  bool pretty_;
  ExponentSign exponent_sign_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::optional<Error> error_;
};

/// Builds a JSON value; objects come out sorted by key.
class ValueSink {
 public:
  static constexpr bool kFiniteFloatsOnly = true;

  void null() { put(json::Value(nullptr)); }
  void boolean(bool v) { put(json::Value(v)); }
  void unsigned_int(std::uint64_t v) { put(json::Value(v)); }
  void signed_int(std::int64_t v) {
    put(v < 0 ? json::Value(v) : json::Value(static_cast<std::uint64_t>(v)));
  }
  void f64(double v);
  void f32(float v) { f64(static_cast<double>(v)); }
  void string(std::string_view v) { put(json::Value(std::string(v))); }
  void value(const json::Value& v);
  void begin_object() { open(json::Value::object()); }
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(json::Value::array()); }
  void end_array() { stack_.pop_back(); }

  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool failed() const { return error_.has_value(); }
  std::optional<Error>& error() { return error_; }
  json::Value& result() { return root_; }

 private:
  json::Value& slot();
  void put(json::Value v) { slot() = std::move(v); }
  void open(json::Value empty);

  json::Value root_;
  std::vector<json::Value*> stack_;
  std::string key_;
  std::optional<Error> error_;
};

}  // namespace vornex::serde
