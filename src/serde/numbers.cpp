// Shortest round-trip float texts built on std::to_chars, laid out the way the JSON
// writer and the reader messages need them.
#include "serde/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vornex::serde {
namespace {

// Shortest digits and decimal exponent: value = 0.d1d2...dn * 10^point.
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;  // position of the decimal point relative to the first digit
  bool negative = false;
};

template <class F>
Decimal decompose(F value) {
  Decimal d;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  const char* e = p;
  while (e < end && *e != 'e') ++e;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') d.digits[d.count++] = *q;
  }
  int exponent = 0;
  const char* x = e + 1;
  if (x < end && *x == '+') ++x;
  std::from_chars(x, static_cast<const char*>(end), exponent);
  // Drop trailing zeros of the mantissa ("1.000" never comes from shortest, but 0 does).
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  d.point = exponent + 1;
  return d;
}

// The layout of the JSON writer: plain notation for moderate exponents, otherwise
// d.ddde±x (a plus only when `sign` asks for it); integral values keep ".0".
// `max_int_digits` is 16 for doubles, 13 for 32-bit floats; `min_point` the lowest decimal
// position still written plainly.
void layout(std::string& out, const Decimal& d, int max_int_digits, int min_point,
            ExponentSign sign) {
  if (d.negative) out.push_back('-');
  const int n = d.count;
  const int kk = d.point;
  if (d.count == 1 && d.digits[0] == '0') {
    out.append("0.0");
    return;
  }
  if (n <= kk && kk <= max_int_digits) {
    out.append(d.digits, n);
    out.append(kk - n, '0');
    out.append(".0");
  } else if (0 < kk && kk <= max_int_digits) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, n - kk);
  } else if (min_point < kk && kk <= 0) {
    out.append("0.");
    out.append(-kk, '0');
    out.append(d.digits, n);
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits + 1, n - 1);
    }
    out.push_back('e');
    if (sign == ExponentSign::Always && kk - 1 >= 0) out.push_back('+');
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kk - 1);
    (void)ec;
    out.append(buf, end);
  }
}

}  // namespace

void append_f64(std::string& out, double value, ExponentSign sign) {
  layout(out, decompose(value), 16, -5, sign);
}

void append_f32(std::string& out, float value, ExponentSign sign) {
  layout(out, decompose(value), 13, -6, sign);
}

std::string display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  Decimal d = decompose(value);
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.count == 1 && d.digits[0] == '0') {
    out.append("0.0");
    return out;
  }
  if (d.point <= 0) {
    out.append("0.");
    out.append(-d.point, '0');
    out.append(d.digits, d.count);
  } else if (d.point >= d.count) {
    out.append(d.digits, d.count);
    out.append(d.point - d.count, '0');
    out.append(".0");
  } else {
    out.append(d.digits, d.point);
    out.push_back('.');
    out.append(d.digits + d.point, d.count - d.point);
  }
  return out;
}

}  // namespace vornex::serde
