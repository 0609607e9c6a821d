// RFC 3339 writing and reading of snapshot timestamps.
#include <chrono>

#include <fmt/format.h>

#include "core/snapshot.h"

namespace vornex::core {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years here run from 1 March, so a leap day is the last day of its year and January and
  // February belong to the year before: 2024-02-29 is counted in year 2023.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted by 399 to round down.
  // Year -1 lands in era -1 with yoe 399, which keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The term (153 * mp + 2) / 5 is the number of days before month mp counted from March: April is
  // mp 1, giving 155 / 5 = 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460, the leap day closing the first four
  // years, gives (1460 - 1) / 365 = 3, where a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that follows their March-based one, undoing
  // the first step of days_from_civil.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// `m` must be 1 to 12, because it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity for a positive `b`: -1 over 86400 gives -1, where `/` gives 0.
// Times before 1970 rely on this for a remainder that is not negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Timestamp Timestamp::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The nanoseconds count forward from the floored second, also before the epoch: -1 ns becomes
  // seconds -1 and nanos 999999999.
  return {floor_div(ns, 1'000'000'000), static_cast<std::uint32_t>(ns - floor_div(ns, 1'000'000'000) * 1'000'000'000)};
}

std::string Timestamp::to_rfc3339() const {
  const std::int64_t days = floor_div(seconds, 86400);
  // Stays in 0..86399 for negative times too: seconds -1 gives day -1 and 86399, written as
  // 1969-12-31T23:59:59.
  const std::int64_t sod = seconds - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 500000000 is written
  // .500 and 1500 is written .000001500. Milliseconds are tested first because their multiples
  // also pass the microsecond test.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

// One cursor, `i`, moves through the text. The date and time fields are range-checked only after
// the whole text has parsed, so a syntax error or trailing input is reported ahead of a month of
// 13.
std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view s, bool allow_trailing_space) {
  const std::string invalid = "input contains invalid characters";
  const std::string too_short = "premature end of input";
  const std::string out_of_range = "input is out of range";
  std::size_t i = 0;
  auto digits = [&](int n, unsigned& v) -> std::expected<void, std::string> {
    v = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) return std::unexpected(too_short);
      if (s[i] < '0' || s[i] > '9') return std::unexpected(invalid);
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return {};
  };
  auto expect = [&](auto pred) -> std::expected<void, std::string> {
    if (i >= s.size()) return std::unexpected(too_short);
    if (!pred(s[i])) return std::unexpected(invalid);
    ++i;
    return {};
  };
  unsigned year, month, day, hour, minute, second;
  std::expected<void, std::string> r;
  if (!(r = digits(4, year))) return std::unexpected(r.error());
  if (!(r = expect([](char c) { return c == '-'; }))) return std::unexpected(r.error());
  if (!(r = digits(2, month))) return std::unexpected(r.error());
  if (!(r = expect([](char c) { return c == '-'; }))) return std::unexpected(r.error());
  if (!(r = digits(2, day))) return std::unexpected(r.error());
  if (!(r = expect([](char c) { return c == 'T' || c == 't' || c == ' '; }))) return std::unexpected(r.error());
  if (!(r = digits(2, hour))) return std::unexpected(r.error());
  if (!(r = expect([](char c) { return c == ':'; }))) return std::unexpected(r.error());
  if (!(r = digits(2, minute))) return std::unexpected(r.error());
  if (!(r = expect([](char c) { return c == ':'; }))) return std::unexpected(r.error());
  if (!(r = digits(2, second))) return std::unexpected(r.error());
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so the value is truncated, not rounded,
      // and cannot overflow.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::unexpected(i >= s.size() ? too_short : invalid);
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i >= s.size()) return std::unexpected(too_short);
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const std::int64_t sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!(r = digits(2, oh))) return std::unexpected(r.error());
    if (!(r = expect([](char c) { return c == ':'; }))) return std::unexpected(r.error());
    if (!(r = digits(2, om))) return std::unexpected(r.error());
    if (oh >= 24 || om >= 60) return std::unexpected(out_of_range);
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::unexpected(invalid);
  }
  if (allow_trailing_space)
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i != s.size()) return std::unexpected(std::string("trailing input"));
  // The month test must come before days_in_month, which would otherwise index outside its table.
  // A second of 60 is rejected, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::unexpected(out_of_range);
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, nanos};
}

}  // namespace vornex::core
