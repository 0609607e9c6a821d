// The JSON text writers: shortest floats, pretty layout, string escapes, the UTC
// timestamp text and the field-by-field writer.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "serde/field_writer.h"
#include "serde/numbers.h"
#include "serde/serde.h"

namespace {

using namespace vornex;
using json::Value;

// Compares what the JSON writers produce with exact literals and, for floats and timestamps,
// parses the text again to see that nothing was lost. Floats go through the append and display
// functions, whole values through to_json_text in both styles, and instants through to_rfc3339 and
// its parser. The at helper turns calendar dates into the Timestamps used by the later tests.
// FieldWriter appends to a caller's string, so the order of calls is the order of fields.
TEST(Writer, ShortestFloats) {
  // The rows sit on both sides of each switch of notation: 1e15 is written out but 1e16 is not,
  // and 1e-5 is written out but 1e-6 is not.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456.789, "123456.789"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    std::string out;
    serde::append_f64(out, c.value);
    EXPECT_EQ(out, c.text);
    auto back = serde::parse_json_text(out);
    ASSERT_TRUE(back) << out;
    // Shortest must still mean exact, so the parsed number has to equal the original. Since -0.0
    // == 0.0, only the text comparison above holds the sign of zero.
    EXPECT_EQ(back->get<double>(), c.value) << out;
  }
  // The same texts with the exponent's sign always written: only positive exponents change.
  const std::pair<double, const char*> signed_cases[] = {
      {1e16, "1e+16"},       {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e20, "-2.5e+20"}, {1e15, "1000000000000000.0"},
      {1e-5, "0.00001"},     {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},    {0.0, "0.0"},
  };
  for (const auto& [value, text] : signed_cases) {
    std::string out;
    serde::append_f64(out, value, serde::ExponentSign::Always);
    EXPECT_EQ(out, text);
    EXPECT_EQ(serde::parse_json_text(out)->get<double>(), value) << out;
  }
  std::string signed32;
  serde::append_f32(signed32, 1e13f, serde::ExponentSign::Always);
  EXPECT_EQ(signed32, "1e+13");
  // Single precision has limits of its own: 1e13f already takes an exponent, and 1e-6f is still
  // written out. 1.1f must give "1.1", not the longer digits it would show after widening to
  // double.
  struct Case32 {
    float value;
    const char* text;
  } cases32[] = {
      {1.1f, "1.1"},       {3.0f, "3.0"},   {16777216.0f, "16777216.0"},    {1e13f, "1e13"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"}};
  for (const auto& c : cases32) {
    std::string out;
    serde::append_f32(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  // Messages show floats plainly, integral ones with ".0".
  EXPECT_EQ(serde::display_float(1e21), "1000000000000000000000.0");
  // The same number that append_f64 writes as 1.25e-7 is spelled out in a message.
  EXPECT_EQ(serde::display_float(1.25e-7), "0.000000125");
  EXPECT_EQ(serde::display_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(serde::display_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(serde::display_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(Writer, CompactAndPretty) {
  auto value =
      serde::parse_json_text(R"({"b": {}, "a": [1, -2, 2.5, "x", null, true, []], "c": {"d": 0}})");
  ASSERT_TRUE(value);
  // Keys come out sorted, not in input order: b, a, c is written as a, b, c. In the pretty form
  // below, empty containers stay on one line.
  EXPECT_EQ(*serde::to_json_text(*value),
            R"({"a":[1,-2,2.5,"x",null,true,[]],"b":{},"c":{"d":0}})");
  EXPECT_EQ(*serde::to_json_text(*value, serde::Style::Pretty),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    2.5,\n"
            "    \"x\",\n"
            "    null,\n"
            "    true,\n"
            "    []\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": {\n"
            "    \"d\": 0\n"
            "  }\n"
            "}");
  // Non-finite floats in a value are written as null; bytes and bad UTF-8 are refused.
  EXPECT_EQ(*serde::to_json_text(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  auto bad = serde::to_json_text(Value(std::string("\xC3")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid unicode code point");
  auto bytes = serde::to_json_text(Value::binary({1, 2}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "invalid type: byte array, expected any valid JSON value");
}

// Counts seconds from 1970, negative before it: 1969-12-31 23:59:59 is day -1, so -86400 + 86399 =
// -1. The nanos pass unchecked, which lets a caller express a leap second as 1'000'000'000.
serde::Timestamp at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::uint32_t nanos) {
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(y), month(m), day(d)));
  auto secs = days.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60 + ss;
  return {static_cast<std::int64_t>(secs), nanos};
}

TEST(Writer, UtcTimestampText) {
  // The fraction has 0, 3, 6 or 9 digits, the fewest that hold the value: 1'500'000 ns gives
  // .001500 and 7 ns needs all nine. Years outside 0000 to 9999 carry a sign, and a full extra
  // second on :59 is shown as :60.
  struct Case {
    serde::Timestamp t;
    const char* text;
  } cases[] = {
      {at(2024, 5, 1, 12, 0, 0, 0), "2024-05-01T12:00:00Z"},
      {at(2024, 5, 1, 12, 0, 0, 250'000'000), "2024-05-01T12:00:00.250Z"},
      {at(2024, 5, 1, 12, 0, 0, 1'500'000), "2024-05-01T12:00:00.001500Z"},
      {at(2024, 5, 1, 12, 0, 0, 7), "2024-05-01T12:00:00.000000007Z"},
      {at(2025, 3, 7, 10, 4, 5, 250'000'000), "2025-03-07T10:04:05.250Z"},
      {at(10000, 1, 1, 0, 0, 0, 0), "+10000-01-01T00:00:00Z"},
      {at(42, 3, 4, 5, 6, 7, 0), "0042-03-04T05:06:07Z"},
      {at(-1, 12, 31, 23, 59, 59, 0), "-0001-12-31T23:59:59Z"},
      {at(1969, 12, 31, 23, 59, 59, 5), "1969-12-31T23:59:59.000000005Z"},
      {at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serde::to_rfc3339(c.t), c.text);
    auto back = serde::Timestamp::parse_rfc3339(c.text);
    // Reading back is required only for four-digit years, so the rows for the years 10000 and -1
    // check the writer alone.
    if (c.t.seconds >= at(0, 1, 1, 0, 0, 0, 0).seconds &&
        c.t.seconds < at(10000, 1, 1, 0, 0, 0, 0).seconds) {
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(*back, c.t) << c.text;
    }
  }
  // Accepted spellings and the parser's messages.
  EXPECT_EQ(*serde::Timestamp::parse_rfc3339("2024-03-01t10:00:00.123456789123z"),
            at(2024, 3, 1, 10, 0, 0, 123'456'789));
  // A space may stand for the T, and a negative offset is added to reach UTC: 10:00 at -00:30 is
  // 10:30.
  EXPECT_EQ(*serde::Timestamp::parse_rfc3339("2024-03-01 10:00:00-00:30"),
            at(2024, 3, 1, 10, 30, 0, 0));
  // The edges that stay within the four-digit years, and what is read is written back readably.
  for (const char* edge : {"9999-12-31T22:59:59-01:00", "0000-01-01T00:00:00-00:01", "9999-12-31T23:59:60Z",
                           "0000-01-01T23:00:00+23:00"}) {
    // The first edge lands on 9999-12-31T23:59:59Z and the last on exactly 0000-01-01T00:00:00Z.
    auto r = serde::Timestamp::parse_rfc3339(edge);
    ASSERT_TRUE(r) << edge;
    EXPECT_TRUE(serde::Timestamp::parse_rfc3339(serde::to_rfc3339(*r))) << edge;
  }
  // Each message marks a different kind of failure: text that stops early, text left over, a wrong
  // character where a digit belongs, or a well-formed number that is too large. Among the offsets,
  // 9999-12-31T23:00:00 at -01:00 would be the first instant of the year 10000.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"2024-03-01", "premature end of input"},
      {"2024-03-01T10:00:00", "premature end of input"},
      {"2024-03-01T10:00:00Z ", "trailing input"},
      {"2024-3-01T10:00:00Z", "input contains invalid characters"},
      {"2024-02-30T10:00:00Z", "input is out of range"},
      {"2024-03-01T24:00:00Z", "input is out of range"},
      {"2024-03-01T10:00:00+01:60", "input is out of range"},
      {"", "premature end of input"},
      // Offsets that move the instant out of the years the UTC text can show.
      {"9999-12-31T23:59:59-23:59", "input is out of range"},
      {"9999-12-31T23:00:00-01:00", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
  };
  for (const auto& b : bad) {
    auto r = serde::Timestamp::parse_rfc3339(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message) << b.text;
  }
}

TEST(Writer, FieldWriter) {
  std::string out;
  serde::FieldWriter w(out);
  w.begin_object();
  w.type_tag("StepFailed");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the e would become part of it.
  w.text("error",
         "a\"b\\c\td\x01"
         "e\xC3\xA9/");
  // A missing value is written as null; the field is not left out.
  w.optional_text("absent", std::nullopt);
  w.optional_text("empty", std::string());
  std::map<std::string, Value> empty;
  ASSERT_TRUE(w.object("meta", empty));
  // The outer braces make an object because each element is a pair starting with a string; {1.5,
  // nullptr} does not fit that and becomes an array.
  Value meta = {{"z", 1}, {"a", {1.5, nullptr}}};
  ASSERT_TRUE(w.object("more", meta.get_ref<const Value::object_t&>()));
  // Upper-case input is accepted, and the output below is lower case.
  w.uuid("run_id", *serde::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  ASSERT_TRUE(w.timestamp(at(2025, 3, 7, 10, 4, 5, 5'000'000)));
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"type":"StepFailed","error":"a\"b\\c\td\u0001e)"
      "\xC3\xA9"
      R"(/","absent":null,"empty":"","meta":{},"more":{"a":[1.5,null],"z":1},)"
      R"("run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2025-03-07T10:04:05.005Z"})");

  // A fresh writer without begin_object shows the bare field, with no comma or brace before it.
  for (auto [nanos, text] : {std::pair{0u, "\"2025-03-07T10:04:05Z\""},
                             std::pair{5'000u, "\"2025-03-07T10:04:05.000005Z\""},
                             std::pair{5u, "\"2025-03-07T10:04:05.000000005Z\""}}) {
    std::string ts;
    serde::FieldWriter tw(ts);
    ASSERT_TRUE(tw.timestamp(at(2025, 3, 7, 10, 4, 5, nanos)));
    EXPECT_EQ(ts, std::string("\"timestamp\":") + text);
  }
}

}  // namespace
