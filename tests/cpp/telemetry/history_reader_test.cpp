// The JSON-text reader of run histories: variants, fields, timestamps, UUIDs and positions.
#include <gtest/gtest.h>

#include "telemetry/history.h"

namespace vornex::telemetry {
namespace {

// Feeds small JSON texts to history_from_json and compares the outcome, either "ok" or the exact
// error wording, with literals. The texts are built in layers: event_with wraps a kind in an entry
// and history_with wraps the entry in a document, so a case can vary one part while the rest stays
// valid. Kind errors are compared without their position, while record errors keep it, which ties
// the expected columns to the exact length of the wrappers and of this id. The last two tests
// cover the nesting limit and writing a history out and reading it back.
const std::string kRunId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// With the 36-character id the text before the event is 79 characters long, so the event starts at
// column 80. An empty `event` gives an empty array. Any change to the spacing, the name or the
// id's length shifts the columns expected below.
std::string history_with(const std::string& event) {
  return R"({"run_id":")" + kRunId + R"(","workflow_name":"w","events":[)" + event + "]}";
}

// `kind` is pasted in as raw JSON, so it may be an object, an array or a bare string, while
// `timestamp` lands between quotes and is not escaped.
std::string event_with(const std::string& kind,
                       const std::string& timestamp = "2024-03-01T10:00:00Z") {
  return R"({"timestamp":")" + timestamp + R"(","sequence":1,"kind":)" + kind + "}";
}

/// "ok", or the reader's message without its position (checked to be there).
std::string read_kind(const std::string& kind) {
  auto r = history_from_json(history_with(event_with(kind)));
  if (r) return "ok";
  // text() carries the position and message() leaves it out. An error without a position comes
  // back with a prefix of its own, so its table row fails even when the wording is right.
  const std::string& text = r.error().text();
  if (text.find(" at line ") == std::string::npos) return "no position: " + text;
  return r.error().message();
}

// Each row is one kind inside an otherwise valid document, so an error can only come from the kind
// itself.
TEST(HistoryJson, KindTable) {
  // The names are listed in the reader's own order, and the whole sentence must match. A new kind
  // has to be added here at the same place.
  const std::string all =
      "expected one of `WorkflowStarted`, `EventReceived`, `StepDispatched`, `StepCompleted`, "
      "`StepFailed`, "
      "`LlmCallStarted`, `LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, `WorkflowResumed`, "
      "`InputRequested`, `InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, "
      "`WorkflowTimedOut`";
  struct Case {
    std::string kind;
    std::string expected;
  };
  // In the array form the reported length leaves out the tag: ["WorkflowResumed",1,2] has length
  // 2. Too few elements name the struct variant, too many name only the expected count. Numbers
  // are not coerced: 4294967296 is one past the u32 maximum and gives "invalid value", while 1.5
  // or "5" for an integer gives "invalid type". Unknown keys are skipped, but a second `type` is
  // an error.
  const Case cases[] = {
      {R"({"step_name":"fetch","event_type":"Start","type":"StepDispatched"})", "ok"},
      {R"({"type":"WorkflowResumed","anything":[1,{"x":2}]})", "ok"},
      {R"(["WorkflowResumed"])", "ok"},
      {R"(["WorkflowResumed",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"type":"StepCompleted","step_name":"s","duration_ms":5,"output_type":"Stop","extra":1})",
       "ok"},
      {R"({"type":"EventReceived","event_type":"E"})", "ok"},
      {R"({"type":"EventReceived","event_type":"E","source_step":null})", "ok"},
      {R"({"type":"workflowStarted","input":1})", "unknown variant `workflowStarted`, " + all},
      {R"({"input":1})", "missing field `type`"},
      {R"({"type":"WorkflowStarted","type":"WorkflowStarted","input":1})",
       "duplicate field `type`"},
      {R"({"type":"WorkflowStarted"})", "missing field `input`"},
      {R"({"type":"WorkflowStarted","input":null})", "ok"},
      {R"({"type":"StepFailed","error":"boom"})", "missing field `step_name`"},
      {R"(["StepDispatched","fetch","Start"])", "ok"},
      {R"(["StepDispatched","fetch"])",
       "invalid length 1, expected struct variant HistoryEventKind::StepDispatched with 2 "
       "elements"},
      {R"(["StepDispatched","fetch","Start","x"])",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["WorkflowCompleted",1,2])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"("WorkflowStarted")",
       "invalid type: string \"WorkflowStarted\", expected internally tagged enum "
       "HistoryEventKind"},
      {R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967296,"completion_tokens":1,)"
       R"("total_tokens":1,"duration_ms":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"WorkflowPaused","reason":"Manual","pending_count":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"WorkflowPaused","reason":"Manual","pending_count":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"type":"WorkflowCompleted","duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"WorkflowFailed","error":"e","duration_ms":"5"})",
       "invalid type: string \"5\", expected u64"},
      {R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":0})", "ok"},
      {R"({"type":"WorkflowPaused","reason":{"InputRequired":null},"pending_count":0})", "ok"},
      {R"({"type":"WorkflowPaused","reason":{"InputRequired":{}},"pending_count":0})", "ok"},
      {R"({"type":"WorkflowPaused","reason":{},"pending_count":0})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"WorkflowPaused","reason":"manual","pending_count":0})",
       "unknown variant `manual`, expected `Manual` or `InputRequired`"},
      {R"({"type":"WorkflowPaused","reason":5,"pending_count":0})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"type":"WorkflowTimedOut","elapsed_ms":30000})", "ok"},
      {R"({"type":"InputRequested","request_id":"r","prompt":"p"})", "ok"},
      {R"({"type":"InputReceived"})", "missing field `request_id`"},
      {R"({"type":"LlmCallFailed","provider":"p","model":"m","error":"e","duration_ms":3})", "ok"},
      {R"({"type":"LlmCallStarted","provider":"p"})", "missing field `model`"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed kind tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(read_kind(c.kind), c.expected) << c.kind;
}

TEST(HistoryJson, RecordsTimestampsAndIds) {
  // Unlike read_kind, this keeps the position, so the cases below pin the column as well as the
  // wording.
  auto read = [](const std::string& t) -> std::string {
    auto r = history_from_json(t);
    return r ? "ok" : r.error().text();
  };
  const std::string resumed = R"({"type":"WorkflowResumed"})";
  // A missing field is noticed only when the object closes, so the column is that of the entry's
  // closing brace: 79 characters of prefix plus 70 of entry give 149.
  EXPECT_EQ(read(history_with(
                R"({"timestamp":"2024-03-01T10:00:00Z","kind":{"type":"WorkflowResumed"}})")),
            "missing field `sequence` at line 1 column 149");
  EXPECT_EQ(read(history_with(R"({"sequence":1})")),
            "missing field `timestamp` at line 1 column 93");
  // A bad timestamp is reported at its closing quote: 79 of prefix, 14 up to and including the
  // opening quote, 10 of date and the quote itself make 104.
  EXPECT_EQ(read(history_with(event_with(resumed, "2024-03-01"))),
            "premature end of input at line 1 column 104");
  EXPECT_EQ(read(history_with(event_with(resumed, "2024-03-01T10:00:00Zx"))),
            "trailing input at line 1 column 115");
  EXPECT_EQ(read(history_with(R"({"timestamp":5,"sequence":1,"kind":{"type":"WorkflowResumed"}})")),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
            "line 1 column 93");
  EXPECT_EQ(read(history_with(R"(["2024-03-01T10:00:00Z",1,{"type":"WorkflowResumed"}])")), "ok");
  EXPECT_EQ(read(history_with(R"(["2024-03-01T10:00:00Z",1])")),
            "invalid length 2, expected struct HistoryEvent with 3 elements at line 1 column 105");
  // The empty history is 81 characters long and the space is column 82, so the second document's
  // brace at column 83 is the first trailing character.
  EXPECT_EQ(read(history_with("") + " {}"), "trailing characters at line 1 column 83");
  EXPECT_EQ(read(R"({"run_id":"nope","workflow_name":"w","events":[]})"),
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
            "followed by "
            "[0-9a-fA-F-], found `n` at 1 at line 1 column 16");
  EXPECT_EQ(read(R"({"workflow_name":"w","events":[]})"),
            "missing field `run_id` at line 1 column 33");
  // The column is that of the colon, one before the brace at 79: a map of the wrong type is
  // reported before its brace is consumed.
  EXPECT_EQ(read(R"({"run_id":")" + kRunId + R"(","workflow_name":"w","events":{}})"),
            "invalid type: map, expected a sequence at line 1 column 78");

  // Offsets are converted to UTC; UUIDs in any accepted form are written back lower-case.
  auto history = history_from_json(
      R"({"run_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","workflow_name":"w","events":[)" +
      event_with(R"({"type":"EventReceived","event_type":"E","source_step":"s"})",
                 "2024-03-01T10:00:00+02:00") +
      "]}");
  // The checks below dereference `history`, so the test must stop here when reading failed.
  ASSERT_TRUE(history.has_value()) << history.error().text();
  // 10:00 at +02:00 is 08:00 UTC, and the offset itself is not kept.
  EXPECT_EQ(history->events.at(0).timestamp,
            *serde::Timestamp::parse_rfc3339("2024-03-01T08:00:00Z"));
  // The braces and capitals of the id are gone in the written text, which uses the plain
  // hyphenated form.
  EXPECT_EQ(
      *history_to_json(*history),
      R"({"run_id":")" + kRunId +
          R"(","workflow_name":"w","events":[{"timestamp":"2024-03-01T08:00:00Z",)"
          R"("sequence":1,"kind":{"type":"EventReceived","event_type":"E","source_step":"s"}}]})");
  // The ids are compared as parsed values, so the urn form and the braced upper-case form must
  // yield the same id.
  EXPECT_EQ(history_from_json(R"({"run_id":"urn:uuid:)" + kRunId +
                                            R"(","workflow_name":"w","events":[]})")
                ->run_id,
            history->run_id);
}

// Finds the limit from both sides, with the deepest input that is accepted and one level more.
TEST(HistoryJson, NestingLimit) {
  // nested(3) is "[[[]]]": the innermost array is empty, so the depth equals the number of opening
  // brackets.
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The document itself opens 4 levels (history, events, event, kind) around the input.
  auto with_input = [&](int depth) {
    return history_from_json(
        history_with(event_with(R"({"type":"WorkflowStarted","input":)" + nested(depth) + "}")));
  };
  // 4 levels around the input plus 123 inside it make 127, the deepest document accepted; 124
  // would make 128.
  EXPECT_TRUE(with_input(123).has_value());
  auto deep = with_input(124);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // Only the presence of a position is checked, not the column.
  EXPECT_NE(deep.error().text().find(" at line 1 column "), std::string::npos);
}

// Writes one entry of each of the fifteen kinds, reads the text back and writes it again. Nothing
// ties the array to the variant's alternatives, so a new kind must be added by hand to be covered.
TEST(HistoryJson, RoundTripOfEveryKind) {
  WorkflowHistory h;
  h.run_id = *serde::Uuid::parse(kRunId);
  h.workflow_name = "w";
  // Numbers within a kind differ from each other, so a reader and writer that disagree on which
  // field is which would break the equality below.
  const HistoryEventKind kinds[] = {
      WorkflowStarted{{{"q", "hi"}}},
      EventReceived{"E", std::nullopt},
      StepDispatched{"s", "E"},
      StepCompleted{"s", 5, "Stop"},
      StepFailed{"s", "boom", 7},
      LlmCallStarted{"openai", "gpt"},
      LlmCallCompleted{"openai", "gpt", 1, 2, 3, 40},
      LlmCallFailed{"openai", "gpt", "e", 4},
      WorkflowPaused{PauseReason::InputRequired, 2},
      WorkflowResumed{},
      InputRequested{"r", "p"},
      InputReceived{"r"},
      WorkflowCompleted{9},
      WorkflowFailed{"e", 1},
      WorkflowTimedOut{30000},
  };
  std::uint64_t seq = 0;
  for (const auto& kind : kinds) {
    // Entries are appended directly instead of through push(), which keeps the timestamp fixed.
    // Its milliseconds must survive the trip for the histories to compare equal.
    h.events.push_back({*serde::Timestamp::parse_rfc3339("2025-01-02T03:04:05.678Z"), seq++, kind});
  }
  auto text = history_to_json(h);
  ASSERT_TRUE(text.has_value());
  auto back = history_from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, h);
  // Equal values must also give the same bytes, so writing what was read changes nothing.
  EXPECT_EQ(*history_to_json(*back), *text);
  // Equality after a round trip would hold for any spelling both sides agree on, so this pins the
  // pause reason as a bare name and the order of the fields.
  EXPECT_NE(
      text->find(R"("kind":{"type":"WorkflowPaused","reason":"InputRequired","pending_count":2})"),
      std::string::npos);
}

}  // namespace
}  // namespace vornex::telemetry
