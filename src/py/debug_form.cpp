// Debug-form writers shared by every engine value the binding layer shows.
#include "py/debug_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/utf8.h"

namespace vornex::py {

namespace {

/// Sign, significant digits and decimal exponent of the shortest round-trip form.
struct Decimal {
  bool negative = false;
  std::string digits;  // "12345"
  int exponent = 0;    // value = d.dddd * 10^exponent
};

template <typename F>
Decimal decompose(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.exponent = std::stoi(std::string(text.substr(e + 1)));
  return d;
}

/// The digits without exponent; `point_zero` adds ".0" to integral values.
std::string fixed(const Decimal& d, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  int before = d.exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(d.digits.size());
  if (before <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-before), '0');
    out += d.digits;
  } else if (before >= count) {
    out += d.digits;
    out.append(static_cast<std::size_t>(before - count), '0');
    if (point_zero) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(before));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(before));
  }
  return out;
}

template <typename F>
std::string debug_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  Decimal d = decompose(value);
  F magnitude = std::fabs(value);
  if (magnitude >= F(1e16) || (magnitude != 0 && magnitude < F(1e-4))) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  return fixed(d, true);
}

}  // namespace

std::string debug_f64(double value) { return debug_float(value); }
std::string debug_f32(float value) { return debug_float(value); }

namespace {
template <typename F>
std::string plain_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fixed(decompose(value), false);
}
}  // namespace

std::string plain_f64(double value) {
  return plain_float(value);
}
std::string plain_f32(float value) {
  return plain_float(value);
}

double shortest_f64(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  Decimal d = decompose(value);
  std::string text = (d.negative ? "-" : "") + d.digits + "e" +
                     std::to_string(d.exponent - static_cast<int>(d.digits.size()) + 1);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::string_view text_preview(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) {
    std::size_t len = base::utf8::sequence_length(static_cast<unsigned char>(text[i]));
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, std::min(i, text.size()));
}

DebugRecord& DebugRecord::raw(std::string_view name, std::string_view debug_form) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_form;
  return *this;
}

DebugRecord& DebugRecord::text(std::string_view name, std::string_view value) {
  std::string quoted;
  append_debug_quoted(quoted, value);
  return raw(name, quoted);
}

DebugRecord& DebugRecord::optional_text(std::string_view name,
                                        const std::optional<std::string>& value) {
  if (!value) return raw(name, "None");
  std::string form = "Some(";
  append_debug_quoted(form, *value);
  form += ")";
  return raw(name, form);
}

std::string DebugRecord::finish() const { return any_ ? out_ + " }" : out_; }

std::string debug_tuple_variant(std::string_view name, std::string_view message, bool pretty) {
  std::string out(name);
  out += pretty ? "(\n    " : "(";
  append_debug_quoted(out, message);
  out += pretty ? ",\n)" : ")";
  return out;
}

}  // namespace vornex::py
