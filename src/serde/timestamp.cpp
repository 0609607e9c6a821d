// RFC 3339 reading and writing of UTC instants; civil-date arithmetic on 64-bit days.
#include "serde/timestamp.h"

#include <cstdio>

namespace vornex::serde {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at the very end of it; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: year -1
  // gives era -1 and yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: (153 * mp + 2) / 5 yields the days before each month, 0 for March
  // and 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day zero from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4 and
  // doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: it splits the day number into a 400-year era, a year of the era
// and a day of the March-based year, then returns to January-based months.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On an era's last day, 146096,
  // they give 145999 / 365 = 399; without the last term it would be 400, a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the preceding March-based year, so they get their
  // calendar year back here.
  y += m <= 2;
}

bool leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month indexes the table directly, so m must already be known to be 1 to 12.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

Error parse_error(const char* text) {
  return Error::custom(text);
}
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// A small cursor with the date-time parser's failure rules: running out of input is
// "premature end of input", an unexpected character "input contains invalid characters".
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  // Reads exactly n decimal digits. On failure the cursor stays on the offending byte, and the end
  // of input is tested before the byte is read.
  Result<unsigned> digits(std::size_t n) {
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (i >= s.size()) return std::unexpected(parse_error(kTooShort));
      char c = s[i];
      if (c < '0' || c > '9') return std::unexpected(parse_error(kInvalid));
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return v;
  }
  // Accepts either of two characters; b = 0 means there is no alternative.
  Result<void> expect(char a, char b = 0) {
    if (i >= s.size()) return std::unexpected(parse_error(kTooShort));
    char c = s[i];
    if (c != a && (b == 0 || c != b)) return std::unexpected(parse_error(kInvalid));
    ++i;
    return {};
  }
};

}  // namespace

Timestamp Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, but nanos is unsigned and must count forward from the second.
  // One nanosecond before the epoch becomes seconds -1, nanos 999,999,999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

Timestamp Timestamp::now() {
  return from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// A leap second's excess simply carries into the next second, so its mark is lost: passing the
// result back through from_sys gives second 0 of the following minute.
std::chrono::sys_time<std::chrono::nanoseconds> Timestamp::to_sys() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(seconds * 1'000'000'000 + static_cast<std::int64_t>(nanos)));
}

// Reads the text strictly left to right and checks the date and time ranges only after the whole
// text has matched. A month of 13 in a text that is also cut short therefore reports the premature
// end, not the range.
Result<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto year = c.digits(4);
  if (!year) return std::unexpected(year.error());
  if (auto r = c.expect('-'); !r) return std::unexpected(r.error());
  auto month = c.digits(2);
  if (!month) return std::unexpected(month.error());
  if (auto r = c.expect('-'); !r) return std::unexpected(r.error());
  auto day = c.digits(2);
  if (!day) return std::unexpected(day.error());
  if (c.i >= text.size()) return std::unexpected(parse_error(kTooShort));
  if (char sep = text[c.i]; sep == 'T' || sep == 't' || sep == ' ') {
    ++c.i;
  } else {
    return std::unexpected(parse_error(kInvalid));
  }
  auto hour = c.digits(2);
  if (!hour) return std::unexpected(hour.error());
  if (auto r = c.expect(':'); !r) return std::unexpected(r.error());
  auto minute = c.digits(2);
  if (!minute) return std::unexpected(minute.error());
  if (auto r = c.expect(':'); !r) return std::unexpected(r.error());
  auto second = c.digits(2);
  if (!second) return std::unexpected(second.error());
  std::uint32_t nanos = 0;
  if (c.i < text.size() && text[c.i] == '.') {
    ++c.i;
    std::size_t count = 0;
    std::uint32_t scale = 100'000'000;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated and not
      // rounded. ".5" adds 5 * 100,000,000 nanoseconds.
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(text[c.i] - '0') * scale;
        scale /= 10;
      }
      ++count;
      ++c.i;
    }
    // A point needs at least one digit: text ending at the point is too short, while "00.Z" has an
    // invalid character.
    if (count == 0) {
      if (c.i >= text.size()) return std::unexpected(parse_error(kTooShort));
      return std::unexpected(parse_error(kInvalid));
    }
  }
  if (c.i >= text.size()) return std::unexpected(parse_error(kTooShort));
  std::int64_t offset = 0;
  char z = text[c.i];
  auto is_utc_word = [&] {
    // The word must be exactly what remains, which also keeps the two look-ahead reads in bounds.
    // "UTCx" thus fails as invalid characters and not as trailing input.
    if (text.size() - c.i != 3) return false;
    auto up = [](char ch) { return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); };
    return up(text[c.i]) == 'U' && up(text[c.i + 1]) == 'T' && up(text[c.i + 2]) == 'C';
  };
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (is_utc_word()) {
    c.i += 3;
  } else if (z == '+' || z == '-') {
    ++c.i;
    auto oh = c.digits(2);
    if (!oh) return std::unexpected(oh.error());
    // The colon between offset hours and minutes may be left out ("+0200").
    if (c.i < text.size() && text[c.i] == ':') ++c.i;
    auto om = c.digits(2);
    if (!om) return std::unexpected(om.error());
    if (*om >= 60 || *oh >= 24) return std::unexpected(parse_error(kOutOfRange));
    // The offset is local time minus UTC in seconds, so it is subtracted later: "+02:00" gives
    // 7200 and turns 10:00 into 08:00Z.
    offset = (z == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::unexpected(parse_error(kInvalid));
  }
  if (c.i != text.size()) return std::unexpected(parse_error(kTooLong));
  // Second 60 is let through in any minute, since no table of real leap seconds is consulted.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::unexpected(parse_error(kOutOfRange));
  // Must follow the month check above, because days_in_month uses the month as an index. This
  // rejects 2023-02-29 but accepts 2024-02-29.
  if (*day > days_in_month(*year, *month)) return std::unexpected(parse_error(kOutOfRange));
  unsigned sec = *second;
  if (sec == 60) {  // a leap second is kept as the 59th second with the excess in nanos
    sec = 59;
    // "23:59:60.5" becomes second 59 with 1,500,000,000 nanos, so the default comparison sorts it
    // after every ordinary instant of second 59 and before the next minute.
    nanos += 1'000'000'000;
  }
  std::int64_t days = days_from_civil(*year, *month, *day);
  // For 2024-03-01T10:00:00+02:00 the day number is 19783, giving 1709251200 + 36000 - 7200 =
  // 1709280000.
  std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
  // An offset may move the instant out of the four-digit years, which the writer's UTC form cannot show.
  static const std::int64_t kFirst = days_from_civil(0, 1, 1) * 86400;
  // The bound is the last second of year 9999. A leap second there still passes, being held as
  // second 59.
  static const std::int64_t kLast = days_from_civil(9999, 12, 31) * 86400 + 86399;
  if (secs < kFirst || secs > kLast) return std::unexpected(parse_error(kOutOfRange));
  return Timestamp{secs, nanos};
}

void datetime_to_rfc3339(const Timestamp& t, std::string& out) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rem = t.seconds % 86400;
  // Floors the division for instants before 1970: seconds -1 becomes day -1 with 86399 left,
  // printed as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::uint32_t nanos = t.nanos;
  unsigned second = static_cast<unsigned>(rem % 60);
  // Undoes the parser's leap-second form, so second 59 with the excess in nanos prints as 60.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    second += 1;
  }
  char buf[64];
  int n;
  // Years outside four digits get an explicit sign and at least four digits, such as "+10000" or
  // "-0001". Parsed timestamps do not get here, but ones built from raw seconds can.
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  }
  out.append(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", m, d,
                    static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                    second);
  out.append(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 678,000,000 prints ".678", 1,000
    // prints ".000001" and 1,500 needs ".000001500".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
}

std::string to_rfc3339(const Timestamp& t) {
  std::string out;
  datetime_to_rfc3339(t, out);
  return out;
}

// Relies on datetime_to_rfc3339 ending its output with exactly one "Z", which is cut off before
// the numeric offset is added.
std::string to_rfc3339_offset(const Timestamp& t) {
  std::string out;
  datetime_to_rfc3339(t, out);
  out.pop_back();  // the "Z"
  return out + "+00:00";
}

}  // namespace vornex::serde
