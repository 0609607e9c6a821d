// The JSON form of checkpoints (read only): the shapes it accepts and its positioned error texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persist/checkpoint.h"
#include "test_util.h"

namespace vornex::persist {
namespace {

using test::bytes_of;

// Feeds JSON text to checkpoint_decode_json and checks the record or the error that comes back.
// The object helper builds a complete valid record from which a test varies one part, so a failure
// can be tied to that part. The same record may arrive as an object in any member order or as an
// array of six values in field order. The later tests fix where the nesting limit applies and
// where it does not.
std::expected<WorkflowCheckpoint, serde::Error> read(std::string_view text) {
  return checkpoint_decode_json(bytes_of(text));
}

// The quotes belong to the constant, so a test can swap the whole JSON string for another one.
constexpr std::string_view kRun = R"("00112233-4455-6677-8899-aabbccddeeff")";

// `extra` goes right after the metadata value, so it has to start with a comma when it is not
// empty. Doubled braces are literal braces to fmt.
std::string object(std::string_view state = "{}", std::string_view events = "[]",
                   std::string_view extra = "") {
  return fmt::format(
      R"({{"workflow_name":"wf","run_id":{},"timestamp":"2024-05-06T07:08:09Z","state":{},)"
      R"("pending_events":{},"metadata":{{}}{}}})",
      kRun, state, events, extra);
}

TEST(CheckpointJson, ShapesAndFields) {
  auto forward =
      read(object(R"({"a":1,"a":2,"big":18446744073709551615,"bigger":18446744073709551616})"));
  // Keys inside `state` may repeat and the later value wins. 18446744073709551615 is the largest
  // unsigned 64-bit integer and stays exact; one more no longer fits and becomes a float.
  ASSERT_TRUE(forward) << forward.error().text();
  EXPECT_EQ(forward->state.at("a"), 2u);
  EXPECT_TRUE(forward->state.at("big").is_number_unsigned());
  EXPECT_TRUE(forward->state.at("bigger").is_number_float());

  auto reversed = read(
      fmt::format(R"({{"metadata":{{}},"pending_events":[],"state":{{"a":2}},)"
                  R"("timestamp":"2024-05-06T07:08:09Z","run\u005fid":{},"workflow_name":"wf",)"
                  R"("version":[[1,[2]]]}})",
                  kRun));
  ASSERT_TRUE(reversed) << reversed.error().text();
  EXPECT_EQ(reversed->run_id, forward->run_id);

  auto array = read(fmt::format(R"(["wf",{},"2024-05-06T07:08:09Z",{{}},[],{{}}])"
                                "\n",
                                kRun));
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_TRUE(array->pending_events.empty());

  // Events also come as objects or arrays. The unknown "source_step" is skipped, and an explicit
  // null counts as present data, unlike a missing `data`, which is an error.
  auto events = read(object("{}", R"([{"event_type":"E","data":null,"source_step":"s"},["E",1]])"));
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->pending_events.size(), 2u);
  EXPECT_TRUE(events->pending_events[0].data.is_null());
  EXPECT_EQ(events->pending_events[1].data, 1u);
}

TEST(CheckpointJson, RunIdAndTimestampForms) {
  const auto base = read(object());
  for (std::string_view id :
       {R"("00112233445566778899AABBCCDDEEFF")", R"("{00112233-4455-6677-8899-aabbccddeeff}")",
        R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")"}) {
    std::string text = object();
    text.replace(text.find(kRun), kRun.size(), id);
    auto c = read(text);
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->run_id, base->run_id);
  }
  for (std::string_view ts : {"2024-05-06T09:08:09+02:00", "2024-05-06T09:08:09+0200",
                              "2024-05-06 07:08:09Z", "2024-05-06t07:08:09 utc"}) {
    std::string text = object();
    // 20 is the length of the replaced timestamp without its quotes, which stay in place around
    // the new text. 09:08:09 at +02:00 is 07:08:09 UTC, the value all four spellings must give.
    text.replace(text.find("2024-05-06T07:08:09Z"), 20, ts);
    auto c = read(text);
    ASSERT_TRUE(c) << ts << ": " << c.error().text();
    EXPECT_EQ(serde::to_rfc3339(c->timestamp), "2024-05-06T07:08:09Z") << ts;
  }
}

TEST(CheckpointJson, ErrorTexts) {
  // A wrong value is reported as soon as it is met, so {"run_id":7} gives the type error although
  // the other fields are missing too. An array that is too short is an invalid length, but one
  // that is too long is "trailing characters".
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value"},
      {"42", "invalid type: integer `42`, expected struct WorkflowCheckpoint"},
      {fmt::format(
           R"({{"workflow_name":"wf","run_id":{},"timestamp":"2024-05-06T07:08:09Z","state":{{}},)"
           R"("pending_events":[]}})",
           kRun),
       "missing field `metadata`"},
      {object("{}", "[]", R"(,"state":{})"), "duplicate field `state`"},
      {object("null"), "invalid type: null, expected a map"},
      {fmt::format(R"(["wf",{},"2024-05-06T07:08:09Z",{{}},[]])", kRun),
       "invalid length 5, expected struct WorkflowCheckpoint with 6 elements"},
      {fmt::format(R"(["wf",{},"2024-05-06T07:08:09Z",{{}},[],{{}},1])", kRun),
       "trailing characters"},
      {object() + "x", "trailing characters"},
      {object("{}", R"([{"event_type":"E"}])"), "missing field `data`"},
      {object("{}", R"([["E"]])"),
       "invalid length 1, expected struct SerializedEvent with 2 elements"},
      {object("{}", R"([1])"), "invalid type: integer `1`, expected struct SerializedEvent"},
      {object("{}", R"({})"), "invalid type: map, expected a sequence"},
      {R"({"workflow_name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"run_id":"abc"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"({"run_id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"timestamp":"2024-05-06T07:08:09"})", "premature end of input"},
      {R"({"timestamp":true})",
       "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos)
        << c.text << " gave " << r.error().text();
    // The position must be there even when the fault lies in the text of a UUID or timestamp
    // rather than in the JSON syntax.
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
}

// arrays(2) gives "[[]]", so the argument is the number of nested arrays.
std::string arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The record and `state` are two levels: 125 arrays inside make 127 and are read; one more is
// refused.
TEST(CheckpointJson, NestingLimit) {
  EXPECT_TRUE(read(object("{\"d\":" + arrays(125) + "}")));
  auto deep = read(object("{\"d\":" + arrays(126) + "}"));
  ASSERT_FALSE(deep);
  // The text is checked so that a refusal for malformed JSON cannot pass for the nesting limit.
  EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos);
}

// A member that names no field is only checked for well-formed JSON: its levels do not count.
TEST(CheckpointJson, SkippedMembersHaveNoNestingLimit) {
  const std::string deep = arrays(1000);
  auto record = read(object("{}", "[]", ",\"version\":" + deep));
  EXPECT_TRUE(record) << record.error().text();
  // The same holds one record further in: a member unknown to the event is skipped at any depth
  // and the event's own fields are kept.
  auto event = read(object("{}", R"([{"event_type":"E","data":1,"extra":)" + deep + "}]"));
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(event->pending_events.at(0).data, 1u);
  // Still checked: an unclosed deep value fails, and the fields keep their limit.
  EXPECT_FALSE(read(object("{}", "[]", ",\"version\":" + std::string(1000, '['))));
  // The skipped member does not loosen the limit for its neighbours: 126 arrays in `state` make
  // 128 levels and are still refused.
  EXPECT_FALSE(read(object("{\"d\":" + arrays(126) + "}", "[]", ",\"version\":" + deep)));
}

}  // namespace
}  // namespace vornex::persist
