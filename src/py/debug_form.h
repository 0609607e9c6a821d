// Debug forms of engine values: one-line texts that name a type and show its contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serde/debug_text.h"

namespace vornex::py {

/// Strings between double quotes, escaped: the one quoting of the system (serde/debug_text.h).
using serde::append_debug_quoted;
inline std::string quoted_form(std::string_view text) {
  return serde::debug_quoted(text);
}

/// The shortest decimal that reads back as the same double (or float): always with a
/// fractional part ("1.0"), in exponent form ("1e-5", "2.5e16") at 1e16 and above or below
/// 1e-4; "NaN", "inf", "-inf", "-0.0".
std::string debug_f64(double value);
std::string debug_f32(float value);
/// The shortest decimal that reads back as the same double, never in exponent form and
/// without a forced fractional part ("1", "0.00001", "-0").
std::string plain_f64(double value);
/// The same for a float: the fewest digits that read back as the same float ("1.1", "2").
std::string plain_f32(float value);
/// The double written with the float's shortest digits: what a 32-bit field shows Python
/// (0.1f gives 0.1, not 0.10000000149011612), and it narrows back to the same float.
double shortest_f64(float value);

/// "None", or "Some(" + the value's form + ")".
template <typename T, typename Form>
std::string debug_optional(const std::optional<T>& value, Form form) {
  if (!value) return "None";
  return "Some(" + form(*value) + ")";
}

/// The first `n` characters (Unicode scalar values) of UTF-8 text; never splits one.
std::string_view text_preview(std::string_view text, std::size_t n);

/// Builds "Name { a: 1, b: \"x\" }" field by field; a record without fields prints as "Name".
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view type_name) : out_(type_name) {}

  /// Adds a field whose debug form is already written.
  DebugRecord& raw(std::string_view name, std::string_view debug_form);
  DebugRecord& field(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
  }
  DebugRecord& field(std::string_view name, std::int64_t value) {
    return raw(name, std::to_string(value));
  }
  DebugRecord& text(std::string_view name, std::string_view value);
  DebugRecord& optional_text(std::string_view name, const std::optional<std::string>& value);

  /// The finished form.
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

/// "Name(\"message\")", or in the alternate form the message on its own indented line.
std::string debug_tuple_variant(std::string_view name, std::string_view message, bool pretty = false);

}  // namespace vornex::py
