// History records: the golden table of their JSON forms (written and read back) and of
// the reader's errors, with the append rule of a run's history.
#include <gtest/gtest.h>

#include <string>

#include "telemetry/history.h"

namespace vornex::telemetry {
namespace {

// Runs a table of JSON texts through the reader and, when reading succeeds, the writer, and
// compares the resulting string with a golden one. Each row picks its reader function: round takes
// a whole document, while entry_round and kind_round wrap a fragment in a valid document, call
// round and cut the same fragment out of the result. Success is marked by "=> " and failure by "!!
// ", so one string comparison covers both. The remaining tests check the nesting limit on the
// reading and the writing side, how push numbers and stamps entries, and how timestamps are
// printed.
const std::string kNames =
    "one of `WorkflowStarted`, `EventReceived`, `StepDispatched`, `StepCompleted`, `StepFailed`, "
    "`LlmCallStarted`, `LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, `WorkflowResumed`, "
    "`InputRequested`, `InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, `WorkflowTimedOut`";

// The id is 36 characters long and already in the lower-case hyphenated form the writer uses, so
// it comes back unchanged. The columns in the table depend on that length.
constexpr const char* kRun = "00000000-0000-0000-0000-0000000000ab";

/// A whole history document holding one entry with the given kind text.
std::string doc_with_kind(std::string_view kind) {
  // The text before the kind is 135 characters long, so the kind starts at column 136. An error
  // column minus 135 is therefore the position within the row's input: {"step_name":"a"} is 17
  // characters, and its missing `type` is reported at 152.
  return std::string(R"({"run_id":")") + kRun + R"(","workflow_name":"w","events":[{"timestamp":"2024-03-01T10:00:00Z","sequence":0,"kind":)" +
         std::string(kind) + "}]}";
}

/// "=> " and the compact text written back, or "!! " and the error's full text.
std::string round(std::string_view text) {
  // The error's text() includes the position. A failure to write has a prefix of its own, so it
  // can't be taken for a reader error.
  auto read = history_from_json(text);
  if (!read) return "!! " + read.error().text();
  auto written = history_to_json(*read);
  if (!written) return "!! write: " + written.error().text();
  return "=> " + *written;
}

/// The kind member of the written form of a one-entry document.
std::string kind_round(std::string_view kind) {
  std::string out = round(doc_with_kind(kind));
  // Errors pass through whole; only a written document is cut down.
  if (!out.starts_with("=> ")) return out;
  // The first match is the entry's own member, since the run id, name, timestamp and sequence
  // before it can't contain this text.
  auto at = out.find(R"("kind":)");
  // 7 is the length of "kind": with its quotes and colon, and 3 that of the closing "}]}". For a
  // resumed kind the result is 167 characters with the match at 131, leaving 167 - 131 - 10 = 26
  // characters, exactly {"type":"WorkflowResumed"}.
  return "=> " + out.substr(at + 7, out.size() - at - 7 - 3);  // drop the closing "}]}"
}

// `reader` decides how much of a document `input` stands for, and `expected` must begin with the
// "=> " or "!! " that round puts in front. `what` is used only in the failure message.
struct Case {
  const char* what;
  std::string (*reader)(std::string_view);
  std::string input;
  std::string expected;
};

// Works as kind_round does, one level further out: the text before the entry is 79 characters, so
// the entry starts at column 80 and an error column minus 79 is the position within the input.
std::string entry_round(std::string_view entry) {
  std::string out = round(std::string(R"({"run_id":")") + kRun + R"(","workflow_name":"w","events":[)" +
                          std::string(entry) + "]}");
  if (!out.starts_with("=> ")) return out;
  auto at = out.find(R"("events":[)");
  // 10 is the length of "events":[ and 2 that of the closing "]}". The slice would hold several
  // entries if the input did, as it runs to the end of the array.
  return "=> " + out.substr(at + 10, out.size() - at - 10 - 2);
}

// Columns show when an error is noticed. An unknown or repeated `type` is reported at once, at the
// closing quote of the value or key. A field error inside a kind object is reported at the
// object's closing brace: {"type":"WorkflowCompleted","duration_ms":-1} is 45 characters, so the
// column is 135 + 45 = 180, not that of the number. An entry's own fields fail on the spot, so a
// sequence of -1 gives 79 + 49 = 128. Of several missing fields the first in table order is named:
// StepFailed without `step_name` and `duration_ms` names `step_name`.
const Case kCases[] = {
    // Written forms: every field, in table order, "type" first.
    {"resumed is the tag alone; other keys skipped", kind_round, R"({"x":1,"type":"WorkflowResumed","y":[]})",
     R"(=> {"type":"WorkflowResumed"})"},
    {"absent source step written as null", kind_round, R"({"type":"EventReceived","event_type":"E"})",
     R"(=> {"type":"EventReceived","event_type":"E","source_step":null})"},
    {"null source step reads as absent", kind_round, R"({"type":"EventReceived","event_type":"E","source_step":null})",
     R"(=> {"type":"EventReceived","event_type":"E","source_step":null})"},
    {"tag after the fields, fields in table order", kind_round,
     R"({"output_type":"O","duration_ms":7,"step_name":"s","type":"StepCompleted"})",
     R"(=> {"type":"StepCompleted","step_name":"s","duration_ms":7,"output_type":"O"})"},
    {"input object keys sorted", kind_round, R"({"type":"WorkflowStarted","input":{"b":1,"a":[null,2.5]}})",
     R"(=> {"type":"WorkflowStarted","input":{"a":[null,2.5],"b":1}})"},
    {"null input kept", kind_round, R"({"type":"WorkflowStarted","input":null})",
     R"(=> {"type":"WorkflowStarted","input":null})"},
    {"escapes: line feed and tab as two characters, non-ASCII unchanged", kind_round,
     "{\"type\":\"StepFailed\",\"step_name\":\"s\",\"error\":\"a\\nb\\tc\\u0001\xC3\xA9\",\"duration_ms\":0}",
     "=> {\"type\":\"StepFailed\",\"step_name\":\"s\",\"error\":\"a\\nb\\tc\\u0001\xC3\xA9\",\"duration_ms\":0}"},
    {"largest u64 duration written back unchanged", kind_round,
     R"({"type":"WorkflowCompleted","duration_ms":18446744073709551615})",
     R"(=> {"type":"WorkflowCompleted","duration_ms":18446744073709551615})"},
    {"largest u32 token count", kind_round,
     R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967295,"completion_tokens":1,"total_tokens":9,"duration_ms":3})",
     R"(=> {"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967295,"completion_tokens":1,"total_tokens":9,"duration_ms":3})"},
    {"reason by name", kind_round, R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":2})",
     R"(=> {"type":"WorkflowPaused","reason":"InputRequired","pending_count":2})"},
    {"reason as a one-key object", kind_round, R"({"type":"WorkflowPaused","reason":{"Manual":null},"pending_count":0})",
     R"(=> {"type":"WorkflowPaused","reason":"Manual","pending_count":0})"},
    {"reason as a one-key object holding an empty object", kind_round,
     R"({"type":"WorkflowPaused","reason":{"InputRequired":{}},"pending_count":0})",
     R"(=> {"type":"WorkflowPaused","reason":"InputRequired","pending_count":0})"},
    {"kind in array form", kind_round, R"(["StepDispatched","fetch","Start"])",
     R"(=> {"type":"StepDispatched","step_name":"fetch","event_type":"Start"})"},

    // Timestamps: UTC with "Z", fraction of 0, 3, 6 or 9 digits.
    {"offset converted to UTC, no fraction", entry_round,
     R"({"timestamp":"2024-03-01T12:00:00+02:00","sequence":5,"kind":{"type":"WorkflowResumed"}})",
     R"(=> {"timestamp":"2024-03-01T10:00:00Z","sequence":5,"kind":{"type":"WorkflowResumed"}})"},
    {"whole milliseconds: 3 digits", entry_round,
     R"({"timestamp":"2024-03-01T10:00:00.120000Z","sequence":0,"kind":{"type":"WorkflowResumed"}})",
     R"(=> {"timestamp":"2024-03-01T10:00:00.120Z","sequence":0,"kind":{"type":"WorkflowResumed"}})"},
    {"whole microseconds: 6 digits", entry_round,
     R"({"timestamp":"2024-03-01T10:00:00.000123Z","sequence":0,"kind":{"type":"WorkflowResumed"}})",
     R"(=> {"timestamp":"2024-03-01T10:00:00.000123Z","sequence":0,"kind":{"type":"WorkflowResumed"}})"},
    {"nanoseconds: 9 digits", entry_round,
     R"({"timestamp":"2024-03-01T10:00:00.000000001Z","sequence":0,"kind":{"type":"WorkflowResumed"}})",
     R"(=> {"timestamp":"2024-03-01T10:00:00.000000001Z","sequence":0,"kind":{"type":"WorkflowResumed"}})"},
    {"entry in array form, unknown key skipped in kind", entry_round,
     R"(["2024-03-01T10:00:00Z",3,{"type":"InputReceived","request_id":"r","extra":true}])",
     R"(=> {"timestamp":"2024-03-01T10:00:00Z","sequence":3,"kind":{"type":"InputReceived","request_id":"r"}})"},
    {"unknown entry key skipped", entry_round,
     R"({"note":{"deep":[1]},"timestamp":"2024-03-01T10:00:00Z","sequence":1,"kind":{"type":"WorkflowResumed"}})",
     R"(=> {"timestamp":"2024-03-01T10:00:00Z","sequence":1,"kind":{"type":"WorkflowResumed"}})"},

    // Whole documents.
    {"history in array form, run id in other forms", round,
     R"(["{00000000-0000-0000-0000-0000000000AB}","w",[]])",
     std::string(R"(=> {"run_id":")") + kRun + R"(","workflow_name":"w","events":[]})"},
    {"sequence numbers kept as read", round,
     std::string(R"({"events":[{"timestamp":"2024-01-01T00:00:00Z","sequence":5,"kind":["WorkflowResumed"]},)"
                 R"({"timestamp":"2024-01-01T00:00:00Z","sequence":2,"kind":["WorkflowResumed"]}],"workflow_name":"w","run_id":"urn:uuid:)") +
         kRun + R"("})",
     std::string(R"(=> {"run_id":")") + kRun +
         R"(","workflow_name":"w","events":[{"timestamp":"2024-01-01T00:00:00Z","sequence":5,"kind":{"type":"WorkflowResumed"}},)"
         R"({"timestamp":"2024-01-01T00:00:00Z","sequence":2,"kind":{"type":"WorkflowResumed"}}]})"},

    // Reader errors, with the position where reading stopped.
    {"missing events", round, std::string(R"({"run_id":")") + kRun + R"(","workflow_name":"w"})",
     "!! missing field `events` at line 1 column 69"},
    {"run id not a UUID", round, R"({"run_id":"abc","workflow_name":"w","events":[]})",
     "!! UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 15"},
    {"trailing characters", round, std::string(R"({"run_id":")") + kRun + R"(","workflow_name":"w","events":[]} x)",
     "!! trailing characters at line 1 column 83"},
    {"duplicate key", round, R"({"workflow_name":"w","workflow_name":"v"})",
     "!! duplicate field `workflow_name` at line 1 column 36"},
    {"history array too short", round, R"(["00000000000000000000000000000000","w"])",
     "!! invalid length 2, expected struct WorkflowHistory with 3 elements at line 1 column 40"},
    {"unknown variant lists the fifteen names", kind_round, R"({"type":"workflowStarted"})",
     "!! unknown variant `workflowStarted`, expected %NAMES% at line 1 column 160"},
    {"kind without type", kind_round, R"({"step_name":"a"})", "!! missing field `type` at line 1 column 152"},
    {"type given twice", kind_round, R"({"type":"WorkflowResumed","type":"WorkflowResumed"})",
     "!! duplicate field `type` at line 1 column 167"},
    {"first missing field in table order", kind_round, R"({"type":"StepFailed","error":"x"})",
     "!! missing field `step_name` at line 1 column 168"},
    {"u32 overflow", kind_round,
     R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
     "!! invalid value: integer `4294967296`, expected u32 at line 1 column 271"},
    {"negative duration", kind_round, R"({"type":"WorkflowCompleted","duration_ms":-1})",
     "!! invalid value: integer `-1`, expected u64 at line 1 column 180"},
    {"float duration", kind_round, R"({"type":"WorkflowCompleted","duration_ms":1.0})",
     "!! invalid type: floating point `1.0`, expected u64 at line 1 column 181"},
    {"negative pending count names usize", kind_round,
     R"({"type":"WorkflowPaused","reason":"Manual","pending_count":-1})",
     "!! invalid value: integer `-1`, expected usize at line 1 column 197"},
    {"reason in lower case", kind_round, R"({"type":"WorkflowPaused","reason":"manual","pending_count":0})",
     "!! unknown variant `manual`, expected `Manual` or `InputRequired` at line 1 column 196"},
    {"reason as an empty object", kind_round, R"({"type":"WorkflowPaused","reason":{},"pending_count":0})",
     "!! invalid value: map, expected map with a single key at line 1 column 190"},
    {"array kind too short", kind_round, R"(["StepDispatched","fetch"])",
     "!! invalid length 1, expected struct variant HistoryEventKind::StepDispatched with 2 elements at line 1 column 161"},
    {"resumed array takes no element", kind_round, R"(["WorkflowResumed",1])",
     "!! invalid length 1, expected 0 elements in sequence at line 1 column 156"},
    {"kind a bare name", kind_round, R"("WorkflowStarted")",
     "!! invalid type: string \"WorkflowStarted\", expected internally tagged enum HistoryEventKind at line 1 column 152"},
    {"timestamp bare date", entry_round, R"({"timestamp":"2024-03-01","sequence":0,"kind":["WorkflowResumed"]})",
     "!! premature end of input at line 1 column 104"},
    {"timestamp with trailing text", entry_round,
     R"({"timestamp":"2024-03-01T10:00:00Zx","sequence":0,"kind":["WorkflowResumed"]})",
     "!! trailing input at line 1 column 115"},
    {"entry given kind twice", entry_round,
     R"({"timestamp":"2024-03-01T10:00:00Z","sequence":0,"kind":["WorkflowResumed"],"kind":["WorkflowResumed"]})",
     "!! duplicate field `kind` at line 1 column 161"},
    {"entry array of two values", entry_round, R"(["2024-03-01T10:00:00Z",0])",
     "!! invalid length 2, expected struct HistoryEvent with 3 elements at line 1 column 105"},
    {"negative sequence", entry_round,
     R"({"timestamp":"2024-03-01T10:00:00Z","sequence":-1,"kind":["WorkflowResumed"]})",
     "!! invalid value: integer `-1`, expected u64 at line 1 column 128"},
};

// Rows are independent of each other, and a mismatch does not stop the loop, so one run shows
// every row that differs.
TEST(HistoryJson, GoldenTable) {
  for (const Case& c : kCases) {
    std::string expected = c.expected;
    // The placeholder is 7 characters long and stands for the list of variant names. Only its
    // first occurrence in a row is replaced, and rows without it are compared as they are.
    if (auto at = expected.find("%NAMES%"); at != std::string::npos) expected.replace(at, 7, kNames);
    EXPECT_EQ(c.reader(c.input), expected) << c.what << "\n  input: " << c.input;
  }
}

// Arrays and objects nest 127 deep at most in a whole document: the document, its
// events, the entry and the kind take four levels, leaving 123 for the input.
TEST(HistoryJson, InputNestingLimit) {
  // nested(2) is "[[]]", so the depth counts the innermost empty array too.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto doc = [&](int depth) {
    return std::string(R"({"run_id":")") + kRun +
           R"(","workflow_name":"w","events":[{"timestamp":"2024-01-01T00:00:00Z","sequence":0,"kind":{"type":"WorkflowStarted","input":)" +
           nested(depth) + "}}]}";
  };
  // 4 + 123 = 127 levels is the last depth accepted, and the next line's 4 + 124 = 128 is the
  // first refused.
  EXPECT_TRUE(history_from_json(doc(123)));
  auto deep = history_from_json(doc(124));
  ASSERT_FALSE(deep);
  // The column is left open, as it depends on the length of the text before the input. The kind of
  // error and the line are fixed.
  EXPECT_TRUE(deep.error().text().starts_with("recursion limit exceeded at line 1")) << deep.error().text();
}

// The writer refuses what the reader would: an input nested past the limit never becomes text
// that cannot be read back.
TEST(HistoryJson, WriterRefusesInputTheReaderWouldRefuse) {
  // The input is built as a value and not parsed from text, so the reader's limit can't reject it
  // before the writer sees it.
  auto history_with_input = [](int depth) {
    json::Value input = 1;
    // Each pass wraps the previous value in a one-element array, so a depth of 3 gives [[[1]]].
    // The number at the centre adds no level, which keeps the count in step with the reader's test
    // above.
    for (int i = 0; i < depth; ++i) input = json::Value::array({std::move(input)});
    WorkflowHistory h{*serde::Uuid::parse(kRun), "w", {}};
    h.push(WorkflowStarted{std::move(input)});
    return h;
  };
  // The writer has to count the same four surrounding levels as the reader, or its limit would
  // fall at a different input depth.
  auto fits = history_to_json(history_with_input(123));
  ASSERT_TRUE(fits) << fits.error().text();
  // Reading the accepted text back shows that both limits meet at 123 and that the writer is not
  // the more generous of the two.
  auto back = history_from_json(*fits);
  ASSERT_TRUE(back) << back.error().text();
  // Only the kinds are compared: the second call pushes a new entry with its own time stamp, so
  // whole entries could differ.
  EXPECT_EQ(back->events[0].kind, history_with_input(123).events[0].kind);
  auto deep = history_to_json(history_with_input(124));
  ASSERT_FALSE(deep);
  // An exact match on text() shows that a writer error carries no position, unlike the reader's
  // error for the same depth.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
}

// A pushed entry takes the number of entries already present as its sequence, and not the last
// sequence plus one.
TEST(History, PushNumbersByEntryCountAndStampsNow) {
  // The single entry carries sequence 9 on purpose of the count: numbering from the last entry
  // would continue with 10, numbering by count continues with 1.
  auto rebuilt = history_from_json(std::string(R"({"run_id":")") + kRun +
                                   R"(","workflow_name":"w","events":[{"timestamp":"2024-01-01T00:00:00Z","sequence":9,"kind":["WorkflowResumed"]}]})");
  ASSERT_TRUE(rebuilt);
  // Taken before the first push, so it is a lower bound for the stamps of both new entries.
  serde::Timestamp before = serde::Timestamp::now();
  rebuilt->push(WorkflowCompleted{42});
  rebuilt->push(EventReceived{"E", std::nullopt});
  // The lines below index up to entry 2, so a wrong size must end the test here.
  ASSERT_EQ(rebuilt->events.size(), 3u);
  // The entry that was read keeps its 9; pushing renumbers nothing, so the sequences of a history
  // need not be ascending or gap-free.
  EXPECT_EQ(rebuilt->events[0].sequence, 9u);
  EXPECT_EQ(rebuilt->events[1].sequence, 1u);
  EXPECT_EQ(rebuilt->events[2].sequence, 2u);
  EXPECT_GE(rebuilt->events[1].timestamp, before);
  // Two pushes can fall on the same clock reading, so equal stamps are allowed.
  EXPECT_LE(rebuilt->events[1].timestamp, rebuilt->events[2].timestamp);
  EXPECT_EQ(kind_name(rebuilt->events[1].kind), "WorkflowCompleted");
}

// Both printers work from the stored UTC instant and differ only in how they write the zone.
TEST(History, TimestampWithOffset) {
  auto t = serde::Timestamp::parse_rfc3339("2024-03-01T12:00:00.5+02:00");
  ASSERT_TRUE(t);
  // 12:00 at +02:00 is 10:00 UTC, so the offset printed is +00:00 and not the one that was parsed.
  // The fraction .5 is padded to three digits.
  EXPECT_EQ(serde::to_rfc3339_offset(*t), "2024-03-01T10:00:00.500+00:00");
  EXPECT_EQ(serde::to_rfc3339(*t), "2024-03-01T10:00:00.500Z");
}

}  // namespace
}  // namespace vornex::telemetry
