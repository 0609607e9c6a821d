// The golden table: (record, route, input, expected text or exact message) for the
// shared reader rules, the error catalogue and the special value kinds.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using namespace fixture;
using vornex::json::Value;

// Text reads the record directly from the JSON characters. Value parses the characters into a free
// Value first and reads the record from that. Errors found while reading carry a line and column
// on the first route and none on the second.
enum class Route { Text, Value };

// Reads `input` by `route` as T; gives "=> " and the compact text written back, or
// "!! " and the error's full text.
template <class T>
std::string run(Route route, std::string_view input) {
  // The lambda is called at once so that both routes end in a single Result<T>. Its return type is
  // spelled out because the branches return different types, and the std::unexpected one has to
  // convert to Result<T>.
  serde::Result<T> read = [&]() -> serde::Result<T> {
    // This reader sees the number as it was spelled. Read as u64, 18446744073709551616 is quoted
    // digit for digit in the error, while a free Value holds an integer that large as a float:
    // 123456789012345678901234 is written back as 1.2345678901234569e23.
    if (route == Route::Text) return serde::from_json_text<T>(input);
    auto value = serde::parse_json_text(input);
    // Broken JSON ends here, before the record reader runs. Such a row would show the parser's
    // error, with its position, although it is on the Value route.
    if (!value) return std::unexpected(value.error());
    return serde::from_json_value<T>(*value);
  }();
  // text() is the message together with its position, if there is one, so a row on the text route
  // pins the column as well as the wording.
  if (!read) return "!! " + read.error().text();
  // The result is written back and not compared with the input, so a row shows the normal form. An
  // array form returns as an object with its tag first, a UUID in lower case with hyphens, and a
  // timestamp in UTC: 10:00:00+02:00 becomes 08:00:00Z.
  auto text = serde::to_json_text(*read);
  // The extra word keeps a record that was read but could not be written apart from one that could
  // not be read.
  if (!text) return "!! write: " + text.error().text();
  return "=> " + *text;
}

// One row of the table. Rows for different records fit in one array because the record type is
// hidden behind the reader pointer.
struct Case {
  const char* what;
  // An instantiation of run, such as run<Retry>. It settles the type under test, while the route
  // is still passed at run time.
  std::string (*reader)(Route, std::string_view);
  // A row covers only its own route, and the routes do not always agree. {"Shutdown":{}} read as a
  // Command is accepted from a Value, but from text it fails with "invalid type: map, expected
  // unit". A new rule therefore often needs a row for each.
  Route route;
  // Columns count from 1, and where an error points depends on its kind. A missing field points at
  // the closing brace: {"type":"WorkflowStarted"} is 26 characters long and reports column 26. A
  // duplicate field points at the closing quote of the repeated key, and a bad value at its last
  // character. Changing spaces in an input therefore changes the expected text.
  std::string_view input;
  // Starts with "=> " for written text or "!! " for an error, as run gives them. A view can point
  // only at existing text, so a row that needs the long list of history names holds the mark
  // %HISTORY%, which the test fills in.
  std::string_view expected;
};

// Short names to keep the rows narrow. The template parameter T of run is a separate name that
// ends with that function.
constexpr Route T = Route::Text;
constexpr Route V = Route::Value;

// Has to list the tags of HistoryEventKind in the order of its schema, since an unknown tag is
// answered with the whole list. Adding or moving a variant there means changing this text too.
const std::string kHistoryNames =
    "one of `WorkflowStarted`, `EventReceived`, `StepDispatched`, `StepCompleted`, `StepFailed`, "
    "`LlmCallStarted`, `LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, `WorkflowResumed`, "
    "`InputRequested`, `InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, `WorkflowTimedOut`";

// Array forms are counted differently by each reader. Text stops at the first surplus element, so
// [1,2,3,4] for three fields gives "trailing characters" at the 4. A Value counts the whole array
// and reports length 4. An internally tagged variant is read from a buffered copy on both routes,
// as its tag may come after its fields, and its count leaves out the tag: ["retry", 1, "a", 2] has
// length 3. Defaults fill only the end of an array, so [5] is too short for Retry while ["a"] is
// enough for Named.
const Case kCases[] = {
    // Records: key order, unknown keys, missing and duplicate fields.
    {"tag after fields", run<HistoryEventKind>, T,
     R"({"step_name":"fetch","event_type":"Start","type":"StepDispatched"})",
     R"(=> {"type":"StepDispatched","step_name":"fetch","event_type":"Start"})"},
    {"unit variant ignores other keys", run<HistoryEventKind>, T,
     R"({"type":"WorkflowResumed","step_name":[1,{"a":null}]})",
     R"(=> {"type":"WorkflowResumed"})"},
    {"unit variant from array", run<HistoryEventKind>, V, R"(["WorkflowResumed"])",
     R"(=> {"type":"WorkflowResumed"})"},
    {"unit variant array takes no element", run<HistoryEventKind>, V,
     R"(["WorkflowResumed", 1, 2])", "!! invalid length 2, expected 0 elements in sequence"},
    {"unit variant array takes no element (text)", run<HistoryEventKind>, T,
     R"(["WorkflowResumed", null])",
     "!! invalid length 1, expected 0 elements in sequence at line 1 column 25"},
    {"unit variant array inside a record", run<HistoryEvent>, T,
     R"({"timestamp":"2024-03-01T10:00:00Z","sequence":1,"kind":["WorkflowResumed",{}]})",
     "!! invalid length 1, expected 0 elements in sequence at line 1 column 78"},
    {"extra key ignored", run<HistoryEventKind>, V,
     R"({"type":"StepCompleted","step_name":"a","duration_ms":3,"output_type":"B","extra":true})",
     R"(=> {"type":"StepCompleted","step_name":"a","duration_ms":3,"output_type":"B"})"},
    {"optional absent", run<HistoryEventKind>, T, R"({"type":"EventReceived","event_type":"E"})",
     R"(=> {"type":"EventReceived","event_type":"E"})"},
    {"optional null", run<HistoryEventKind>, T,
     R"({"type":"EventReceived","event_type":"E","source_step":null})",
     R"(=> {"type":"EventReceived","event_type":"E"})"},
    {"optional set", run<HistoryEventKind>, V,
     R"({"type":"EventReceived","event_type":"E","source_step":"s"})",
     R"(=> {"type":"EventReceived","event_type":"E","source_step":"s"})"},
    {"free value null is kept", run<HistoryEventKind>, T,
     R"({"type":"WorkflowStarted","input":null})", R"(=> {"type":"WorkflowStarted","input":null})"},
    {"free value missing", run<HistoryEventKind>, T, R"({"type":"WorkflowStarted"})",
     "!! missing field `input` at line 1 column 26"},
    {"first missing field in declaration order", run<HistoryEventKind>, T,
     R"({"type":"StepFailed","error":"x"})", "!! missing field `step_name` at line 1 column 33"},
    {"first missing field, value route", run<HistoryEventKind>, V,
     R"({"type":"StepFailed","error":"x"})", "!! missing field `step_name`"},
    {"missing field of a record", run<HistoryEvent>, T,
     R"({"timestamp":"2024-03-01T10:00:00Z","kind":{"type":"WorkflowResumed"}})",
     "!! missing field `sequence` at line 1 column 70"},
    {"missing timestamp and kind reports timestamp", run<HistoryEvent>, V, R"({"sequence":1})",
     "!! missing field `timestamp`"},
    {"duplicate field", run<HistoryEvent>, T, "{\n  \"sequence\": 1,\n  \"sequence\": 2\n}",
     "!! duplicate field `sequence` at line 3 column 12"},
    {"duplicate field after null", run<HistoryEventKind>, T,
     R"({"type":"EventReceived","source_step":null,"source_step":"a","event_type":"E"})",
     "!! duplicate field `source_step` at line 1 column 78"},
    {"missing tag", run<HistoryEventKind>, T, R"({"step_name":"a"})",
     "!! missing field `type` at line 1 column 17"},
    {"duplicate tag", run<HistoryEventKind>, T,
     R"({"type":"WorkflowResumed","type":"WorkflowResumed"})",
     "!! duplicate field `type` at line 1 column 32"},
    {"empty array has no tag", run<HistoryEventKind>, V, "[]", "!! missing field `type`"},
    {"bare name is not a tagged enum", run<HistoryEventKind>, T, R"("WorkflowStarted")",
     "!! invalid type: string \"WorkflowStarted\", expected internally tagged enum "
     "HistoryEventKind "
     "at line 1 column 17"},
    {"tag of wrong kind", run<HistoryEventKind>, V, R"({"type": 3})",
     "!! invalid type: integer `3`, expected variant identifier"},
    // Positional (array) forms on each route.
    {"array form", run<HistoryEventKind>, T, R"(["StepDispatched", "fetch", "Start"])",
     R"(=> {"type":"StepDispatched","step_name":"fetch","event_type":"Start"})"},
    {"array form too short (buffered)", run<HistoryEventKind>, T, R"(["StepDispatched", "fetch"])",
     "!! invalid length 1, expected struct variant HistoryEventKind::StepDispatched with 2 "
     "elements "
     "at line 1 column 27"},
    {"array form too long (buffered)", run<HistoryEventKind>, V,
     R"(["StepDispatched", "fetch", "Start", 4])",
     "!! invalid length 3, expected 2 elements in sequence"},
    {"one-field variant too long (buffered)", run<HistoryEventKind>, V,
     R"(["InputReceived", "r", "s"])", "!! invalid length 2, expected 1 element in sequence"},
    {"record array too short (text)", run<RequestTiming>, T, "[1, 2]",
     "!! invalid length 2, expected struct RequestTiming with 3 elements at line 1 column 6"},
    {"record array too short (value)", run<RequestTiming>, V, "[1, 2]",
     "!! invalid length 2, expected struct RequestTiming with 3 elements"},
    {"record array too long (text)", run<RequestTiming>, T, "[1,2,3,4]",
     "!! trailing characters at line 1 column 8"},
    {"record array trailing comma (text)", run<RequestTiming>, T, "[1,2,3,]",
     "!! trailing comma at line 1 column 8"},
    {"record array too long (value)", run<RequestTiming>, V, "[1,2,3,4]",
     "!! invalid length 4, expected fewer elements in array"},
    {"record array of nulls", run<RequestTiming>, V, "[null,null,null]", "=> {}"},
    // The length counts the elements given, whatever comes first in the declaration;
    // defaults fill only the end of the array.
    {"default first, empty array (text)", run<Retry>, T, "[]",
     "!! invalid length 0, expected struct Retry with 2 elements at line 1 column 2"},
    {"default first, empty array (value)", run<Retry>, V, "[]",
     "!! invalid length 0, expected struct Retry with 2 elements"},
    {"default first, empty array (buffered)", run<Job>, V, R"(["retry"])",
     "!! invalid length 0, expected struct variant Job::Retry with 2 elements"},
    {"default first, empty array (buffered text)", run<Job>, T, R"(["retry"])",
     "!! invalid length 0, expected struct variant Job::Retry with 2 elements at line 1 column 9"},
    {"default first, one element (value)", run<Retry>, V, "[5]",
     "!! invalid length 1, expected struct Retry with 2 elements"},
    {"default first, full array", run<Retry>, T, R"([5, "api"])",
     R"(=> {"attempts":5,"target":"api"})"},
    {"default first, by key", run<Retry>, V, R"({"target":"api"})",
     R"(=> {"attempts":3,"target":"api"})"},
    {"required first, empty array (text)", run<Named>, T, "[]",
     "!! invalid length 0, expected struct Named with 2 elements at line 1 column 2"},
    {"required first, empty array (buffered)", run<Job>, V, R"(["named"])",
     "!! invalid length 0, expected struct variant Job::Named with 2 elements"},
    {"required first, default left off", run<Named>, V, R"(["a"])",
     R"(=> {"name":"a","weight":0})"},
    {"required first, default left off (buffered)", run<Job>, T, R"(["named", "a"])",
     R"(=> {"kind":"named","name":"a","weight":0})"},
    {"all defaulted, empty array (text)", run<Limits>, T, "[]", R"(=> {"max":0,"names":[]})"},
    {"all defaulted, empty array (value)", run<Limits>, V, "[]", R"(=> {"max":0,"names":[]})"},
    {"all defaulted, empty array (buffered)", run<Job>, V, R"(["limits"])",
     R"(=> {"kind":"limits","max":0,"names":[]})"},
    {"all defaulted, one element", run<Limits>, T, "[2]", R"(=> {"max":2,"names":[]})"},
    {"too long (text)", run<Retry>, T, R"([1, "a", 2])",
     "!! trailing characters at line 1 column 10"},
    {"too long by a comma (text)", run<Limits>, T, R"([1, ["a"],])",
     "!! trailing comma at line 1 column 11"},
    {"too long (value)", run<Named>, V, R"(["a", 1, 2, 3])",
     "!! invalid length 4, expected fewer elements in array"},
    {"too long (buffered)", run<Job>, V, R"(["retry", 1, "a", 2])",
     "!! invalid length 3, expected 2 elements in sequence"},
    {"too long, all defaulted (buffered text)", run<Job>, T, R"(["limits", 1, [], null])",
     "!! invalid length 3, expected 2 elements in sequence at line 1 column 23"},

    {"record array", run<RequestTiming>, T, "[null, 5, 7]",
     R"(=> {"execution_ms":5,"total_ms":7})"},
    {"empty record", run<RequestTiming>, T, "{}", "=> {}"},
    {"record of wrong kind", run<RequestTiming>, T, R"("7")",
     "!! invalid type: string \"7\", expected struct RequestTiming at line 1 column 3"},
    {"tag walk over an empty array", run<HistoryEvent>, T, R"({"kind": [])",
     "!! missing field `type` at line 1 column 11"},
    {"nested record wrong kind", run<WorkflowHistory>, T,
     R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[7]})",
     "!! invalid type: integer `7`, expected struct HistoryEvent at line 1 column 80"},
    {"record of wrong kind (value)", run<ContentHandle>, V, R"("h")",
     "!! invalid type: string \"h\", expected struct ContentHandle"},
    // Numbers.
    {"u64 negative", run<RequestTiming>, V, R"({"total_ms": -3})",
     "!! invalid value: integer `-3`, expected u64"},
    {"u64 float", run<RequestTiming>, V, R"({"total_ms": 2.5})",
     "!! invalid type: floating point `2.5`, expected u64"},
    {"u64 string", run<RequestTiming>, V, R"({"total_ms": "7"})",
     "!! invalid type: string \"7\", expected u64"},
    {"u64 null", run<RequestTiming>, V, R"({"total_ms": null, "queue_ms": 1})",
     R"(=> {"queue_ms":1})"},
    {"u64 integral float keeps .0", run<RequestTiming>, T, R"({"total_ms": 3.0})",
     "!! invalid type: floating point `3.0`, expected u64 at line 1 column 16"},
    {"u64 max", run<RequestTiming>, T, R"({"total_ms": 18446744073709551615})",
     R"(=> {"total_ms":18446744073709551615})"},
    {"u64 beyond 64 bits is out of range as written", run<RequestTiming>, T,
     R"({"total_ms": 18446744073709551616})",
     "!! invalid value: integer `18446744073709551616`, expected u64 at line 1 column 33"},
    {"a wider integer stays as written", run<RequestTiming>, T,
     R"({"total_ms": 123456789012345678901234567890})",
     "!! invalid value: integer `123456789012345678901234567890`, expected u64 at line 1 column "
     "43"},
    {"an integer below the signed range is out of range as written", run<RequestTiming>, T,
     R"({"total_ms": -9223372036854775809})",
     "!! invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 33"},
    {"a big integer where a string is expected", run<Named>, T, R"({"name": 18446744073709551616})",
     "!! invalid type: integer `18446744073709551616`, expected a string at line 1 column 29"},
    {"a big number with a fraction is still a float", run<RequestTiming>, T,
     R"({"total_ms": 18446744073709551616.0})",
     "!! invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 35"},
    {"u32 overflow", run<HistoryEventKind>, T,
     R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
     "!! invalid value: integer `4294967296`, expected u32 at line 1 column 136"},
    {"usize negative", run<HistoryEventKind>, V,
     R"({"type":"WorkflowPaused","reason":"Manual","pending_count":-1})",
     "!! invalid value: integer `-1`, expected usize"},
    {"u64 given float in variant", run<HistoryEventKind>, V,
     R"({"type":"WorkflowCompleted","duration_ms":1.5})",
     "!! invalid type: floating point `1.5`, expected u64"},
    {"string given null", run<HistoryEventKind>, V, R"({"type":"InputReceived","request_id":null})",
     "!! invalid type: null, expected a string"},
    {"string given null (text)", run<ContentHandle>, T, R"({"id":null,"kind":"image"})",
     "!! invalid type: null, expected a string at line 1 column 10"},
    {"list given map", run<WorkflowHistory>, V,
     R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":{}})",
     "!! invalid type: map, expected a sequence"},
    // Enumerations read by name and externally tagged.
    {"external unit by name", run<HistoryEventKind>, T,
     R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":0})",
     R"(=> {"type":"WorkflowPaused","reason":"InputRequired","pending_count":0})"},
    {"external unit mapped to null", run<HistoryEventKind>, T,
     R"({"type":"WorkflowPaused","reason":{"InputRequired":null},"pending_count":0})",
     R"(=> {"type":"WorkflowPaused","reason":"InputRequired","pending_count":0})"},
    {"external unit mapped to empty object (buffered)", run<HistoryEventKind>, T,
     R"({"type":"WorkflowPaused","reason":{"InputRequired":{}},"pending_count":0})",
     R"(=> {"type":"WorkflowPaused","reason":"InputRequired","pending_count":0})"},
    {"external empty object", run<HistoryEventKind>, T,
     R"({"type":"WorkflowPaused","reason":{},"pending_count":0})",
     "!! invalid value: map, expected map with a single key at line 1 column 55"},
    {"external two keys", run<HistoryEventKind>, V,
     R"({"type":"WorkflowPaused","reason":{"Manual":null,"InputRequired":null},"pending_count":0})",
     "!! invalid value: map, expected map with a single key"},
    {"external wrong kind", run<HistoryEventKind>, V,
     R"({"type":"WorkflowPaused","reason":true,"pending_count":0})",
     "!! invalid type: boolean `true`, expected string or map"},
    {"two names joined by or", run<HistoryEventKind>, V,
     R"({"type":"WorkflowPaused","reason":"manual","pending_count":0})",
     "!! unknown variant `manual`, expected `Manual` or `InputRequired`"},
    {"case-sensitive variant names", run<HistoryEventKind>, T, R"({"type":"workflowStarted"})",
     "!! unknown variant `workflowStarted`, expected %HISTORY% at line 1 column 25"},
    {"eleven names after one of", run<ContentHandle>, T, R"({"id":"h","kind":"Image"})",
     "!! unknown variant `Image`, expected one of `image`, `audio`, `video`, `document`, "
     "`three_d_model`, `cad`, `archive`, `font`, `code`, `data`, `other` at line 1 column 24"},
    {"snake case spelling", run<ImageSource>, V,
     R"({"type":"provider_file","provider":"p","file_id":"f"})",
     R"(=> {"type":"provider_file","provider":"p","file_id":"f"})"},
    {"spelling is exact", run<ImageSource>, V, R"({"type":"URL","url":"u"})",
     "!! unknown variant `URL`, expected one of `url`, `base64`, `provider_file`, `handle`"},
    {"struct variant array too short", run<ImageSource>, V, R"(["provider_file", "p"])",
     "!! invalid length 1, expected struct variant ImageSource::ProviderFile with 2 elements"},
    {"newtype variant holding a record", run<ImageSource>, T,
     R"({"kind":"audio","type":"handle","id":"h1"})",
     R"(=> {"type":"handle","id":"h1","kind":"audio"})"},
    {"externally tagged text: neither string nor object", run<Command>, T, "5",
     "!! expected value at line 1 column 1"},
    {"externally tagged text: second key", run<Command>, T, R"({"Say":"hi","Shutdown":null})",
     "!! expected value at line 1 column 11"},
    {"externally tagged newtype", run<Command>, T, R"({"Say":"hi"})", R"(=> {"Say":"hi"})"},
    {"externally tagged struct", run<Command>, V, R"({"Resize":[3,4]})",
     R"(=> {"Resize":{"width":3,"height":4}})"},
    {"externally tagged unit", run<Command>, V, R"({"Shutdown":{}})", R"(=> "Shutdown")"},
    {"externally tagged unit content (text)", run<Command>, T, R"({"Shutdown":{}})",
     "!! invalid type: map, expected unit at line 1 column 12"},
    {"bare name of a struct variant", run<Command>, V, R"("Resize")",
     "!! invalid type: unit variant, expected struct variant Command::Resize"},
    {"untagged: first form", run<Special>, T,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","content":"hello"})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","content":"hello"})"},
    {"untagged: second form", run<Special>, V,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","content":[{"text":"a"}]})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","content":[{"text":"a"}]})"},
    {"untagged: no form", run<Special>, T,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","content":5})",
     "!! data did not match any variant of untagged enum MessageContent at line 1 column 56"},
    // UUIDs.
    {"uuid upper case", run<Special>, T, R"({"id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
    {"uuid braces", run<Special>, V, R"({"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
    {"uuid urn", run<Special>, T, R"({"id":"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8"})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
    {"uuid simple", run<Special>, T, R"({"id":"67E5504410B1426F9247BB680E5FE0C8"})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
    {"uuid bad character", run<Special>, T, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0cx"})",
     "!! UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
     "followed by [0-9a-fA-F-], found `x` at 36 at line 1 column 44"},
    {"uuid short simple", run<Special>, V, R"({"id":"67e5504410b1426f9247bb680e5fe0c"})",
     "!! UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
    {"uuid group count", run<Special>, V, R"({"id":"67e55044-10b1-426f-9247"})",
     "!! UUID parsing failed: invalid group count: expected 5, found 4"},
    {"uuid group length", run<Special>, V, R"({"id":"67e5504-410b1-426f-9247-bb680e5fe0c8"})",
     "!! UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
    {"uuid not a string", run<Special>, V, R"({"id":1})",
     "!! invalid type: integer `1`, expected a formatted UUID string"},
    {"map keyed by uuid", run<Special>, T,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","refs":{"{00000000-0000-0000-0000-00000000000A}":1,"00000000-0000-0000-0000-00000000000a":2}})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","refs":{"00000000-0000-0000-0000-00000000000a":2}})"},
    {"map key not a uuid", run<Special>, V,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","refs":{"x":1}})",
     "!! UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
     "followed by [0-9a-fA-F-], found `x` at 1"},
    {"map given array", run<Special>, V,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","refs":[]})",
     "!! invalid type: sequence, expected a map"},
    // Timestamps.
    {"timestamp offset to UTC", run<HistoryEvent>, T,
     R"({"timestamp":"2024-03-01T10:00:00+02:00","sequence":1,"kind":{"type":"WorkflowResumed"}})",
     R"(=> {"timestamp":"2024-03-01T08:00:00Z","sequence":1,"kind":{"type":"WorkflowResumed"}})"},
    {"timestamp fraction", run<HistoryEvent>, V,
     R"({"timestamp":"2024-03-01T00:30:00.5-01:00","sequence":1,"kind":["WorkflowResumed"]})",
     R"(=> {"timestamp":"2024-03-01T01:30:00.500Z","sequence":1,"kind":{"type":"WorkflowResumed"}})"},
    {"timestamp bare date", run<HistoryEvent>, T,
     R"({"timestamp":"2024-03-01","sequence":1,"kind":["WorkflowResumed"]})",
     "!! premature end of input at line 1 column 25"},
    {"timestamp trailing", run<HistoryEvent>, V,
     R"({"timestamp":"2024-03-01T10:00:00Zjunk","sequence":1,"kind":["WorkflowResumed"]})",
     "!! trailing input"},
    {"timestamp invalid characters", run<HistoryEvent>, V,
     R"({"timestamp":"2024/03/01T10:00:00Z","sequence":1,"kind":["WorkflowResumed"]})",
     "!! input contains invalid characters"},
    {"timestamp out of range", run<HistoryEvent>, V,
     R"({"timestamp":"2024-13-01T10:00:00Z","sequence":1,"kind":["WorkflowResumed"]})",
     "!! input is out of range"},
    {"timestamp not a string", run<HistoryEvent>, V,
     R"({"timestamp":5,"sequence":1,"kind":["WorkflowResumed"]})",
     "!! invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
    // Floats.
    {"f32 text and widening", run<Special>, T,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":1.1,"ratio":0.1})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":1.1,"ratio":0.1})"},
    {"integral float keeps .0", run<Special>, V,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":3,"ratio":1e300})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":3.0,"ratio":1e300})"},
    {"f64 given string", run<Special>, V,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ratio":"x"})",
     "!! invalid type: string \"x\", expected f64"},
    {"path", run<Special>, T, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"/tmp/a b"})",
     R"(=> {"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"/tmp/a b"})"},
    {"path given number", run<Special>, V,
     R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":1})",
     "!! invalid type: integer `1`, expected path string"},
    {"plain path members", run<Located>, T, R"({"dir":"/srv","file":"a/b.txt"})",
     R"(=> {"file":"a/b.txt","dir":"/srv"})"},
    {"plain path defaulted", run<Located>, V, R"({"file":"x","other":1})", R"(=> {"file":"x"})"},
    {"plain path array form", run<Located>, T, R"(["x"])", R"(=> {"file":"x"})"},
    {"plain path missing", run<Located>, T, R"({"dir":"/srv"})",
     "!! missing field `file` at line 1 column 14"},
    {"plain path given null", run<Located>, V, R"({"file":null})",
     "!! invalid type: null, expected path string"},
    // JSON text syntax.
    {"trailing characters", run<Value>, T, "1 2", "!! trailing characters at line 1 column 3"},
    {"eof in list", run<Value>, T, "[1,2", "!! EOF while parsing a list at line 1 column 4"},
    {"eof in object", run<Value>, T, R"({"a":1)",
     "!! EOF while parsing an object at line 1 column 6"},
    {"eof in string", run<Value>, T, R"("abc)", "!! EOF while parsing a string at line 1 column 4"},
    {"eof in value", run<Value>, T, "[1,", "!! EOF while parsing a value at line 1 column 3"},
    {"expected colon", run<Value>, T, R"({"a" 1})", "!! expected `:` at line 1 column 6"},
    {"expected comma or bracket", run<Value>, T, "[1 2]",
     "!! expected `,` or `]` at line 1 column 4"},
    {"expected comma or brace", run<Value>, T, R"({"a":1 "b":2})",
     "!! expected `,` or `}` at line 1 column 8"},
    {"expected ident", run<Value>, T, "trux", "!! expected ident at line 1 column 4"},
    {"expected value", run<Value>, T, "[x]", "!! expected value at line 1 column 2"},
    {"invalid escape", run<Value>, T, R"("\x")", "!! invalid escape at line 1 column 3"},
    {"invalid number", run<Value>, T, "01", "!! invalid number at line 1 column 2"},
    {"invalid number after minus", run<Value>, T, "-x", "!! invalid number at line 1 column 2"},
    {"number out of range", run<Value>, T, "1e999", "!! number out of range at line 1 column 5"},
    {"control character", run<Value>, T, "\"a\tb\"",
     "!! control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"key must be a string", run<Value>, T, "{1:2}", "!! key must be a string at line 1 column 2"},
    {"lone trailing surrogate", run<Value>, T, R"("\udc00")",
     "!! lone leading surrogate in hex escape at line 1 column 7"},
    {"leading surrogate without pair", run<Value>, T, R"("\ud800x")",
     "!! unexpected end of hex escape at line 1 column 8"},
    {"leading surrogate with non-trailing pair", run<Value>, T, R"("\ud800\u0041")",
     "!! lone leading surrogate in hex escape at line 1 column 13"},
    {"surrogate pair", run<Value>, T, R"("\ud83d\ude00")", "=> \"\xF0\x9F\x98\x80\""},
    {"invalid utf-8", run<Value>, T, "\"\xC3\x28\"",
     "!! invalid unicode code point at line 1 column 4"},
    {"trailing comma in array", run<Value>, T, "[1,]", "!! trailing comma at line 1 column 4"},
    {"trailing comma in object", run<Value>, T, R"({"a":1,})",
     "!! trailing comma at line 1 column 8"},
    {"negative zero is a float", run<Value>, T, "-0", "=> -0.0"},
    {"big integer is a float", run<Value>, T, "123456789012345678901234",
     "=> 1.2345678901234569e23"},
    {"duplicate keys in a free value: later wins", run<Value>, T, R"({"b":1,"a":2,"b":3})",
     R"(=> {"a":2,"b":3})"},
    {"escapes written back", run<Value>, T, R"("q\"b\\t\tc\u0001\u00e9/")",
     "=> \"q\\\"b\\\\t\\tc\\u0001\xC3\xA9/\""},
};

// Uses EXPECT and not ASSERT, so a failing row does not hide the ones after it; the row's name and
// input are printed with the failure.
TEST(Golden, Table) {
  for (const auto& c : kCases) {
    std::string expected(c.expected);
    // The mark %HISTORY% is nine characters long, which is the 9 passed to replace. Only its first
    // occurrence in a row is filled in, and the change is made to a copy because the row holds a
    // view.
    if (auto at = expected.find("%HISTORY%"); at != std::string::npos)
      expected.replace(at, 9, kHistoryNames);
    EXPECT_EQ(c.reader(c.route, c.input), expected) << c.what << "\n  input: " << c.input;
  }
}

// The same record read from text and from a value fails with the same message; the
// text's carries the position.
TEST(Golden, TextAndValueRoutesAgree) {
  // Each input fails for a different reason: a missing field, a negative number for an unsigned
  // field, an unknown tag, too few elements, and a value of the wrong kind. All five must be
  // well-formed JSON, because the loop uses the parsed Value without checking that parsing worked.
  const char* inputs[] = {
      R"({"type":"StepFailed","error":"x"})",
      R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":-1,"completion_tokens":0,"total_tokens":0,"duration_ms":0})",
      R"({"type":"Nope"})",
      R"(["StepDispatched"])",
      R"(7)",
  };
  for (const char* input : inputs) {
    auto text = serde::from_json_text<HistoryEventKind>(input);
    auto value = serde::from_json_value<HistoryEventKind>(*serde::parse_json_text(input));
    ASSERT_FALSE(text);
    ASSERT_FALSE(value);
    // message() leaves out the position, which is the one part allowed to differ between the
    // routes. Comparing text() here would fail for every input.
    EXPECT_EQ(text.error().message(), value.error().message()) << input;
    EXPECT_TRUE(text.error().position().has_value()) << input;
    // A Value keeps no record of where it stood in the text, so an error from it must not claim a
    // position.
    EXPECT_FALSE(value.error().position().has_value()) << input;
  }
}

// The limit is 127 open levels, and it holds for parsing, for skipped and buffered values, and for
// writing. Each part below tries the last depth that fits and the first that does not.
TEST(Golden, NestingLimit) {
  // nested(2) gives "[[]]": depth counts the brackets open at the deepest point, and the innermost
  // array is empty.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = serde::parse_json_text(nested(127));
  ASSERT_TRUE(ok) << ok.error().text();
  auto refused = serde::parse_json_text(nested(128));
  ASSERT_FALSE(refused);
  // The error comes at the opening bracket that goes too deep, the 128th character, and not at the
  // end of the text.
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 128");
  auto deeper = serde::parse_json_text(nested(129));
  ASSERT_FALSE(deeper);
  // Going further past the limit gives the same error as going one past it.
  EXPECT_EQ(deeper.error().message(), "recursion limit exceeded");

  // Skipped values (unknown keys) and buffered ones count their levels too.
  std::string unknown = R"({"type":"WorkflowResumed","x":)" + nested(127) + "}";
  // The object itself is one level, so 127 arrays inside it make 128 and are refused, although the
  // key x is unknown and its value would be dropped.
  auto skipped = serde::from_json_text<HistoryEventKind>(unknown);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "recursion limit exceeded");
  // One object and 126 arrays make exactly 127 levels, the deepest that fits.
  std::string fits = R"({"type":"WorkflowResumed","x":)" + nested(126) + "}";
  EXPECT_TRUE(serde::from_json_text<HistoryEventKind>(fits));

  // The writers refuse what the reader would refuse.
  Value deep = Value::array();
  // The starting empty array is level 1 and each turn wraps it once more, so 127 turns give 128
  // levels, one too many. The loop below makes 126 turns and ends at 127.
  for (int i = 0; i < 127; ++i) deep = Value::array({deep});
  auto written = serde::to_json_text(deep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "recursion limit exceeded");
  Value fine = Value::array();
  for (int i = 0; i < 126; ++i) fine = Value::array({fine});
  auto text = serde::to_json_text(fine);
  ASSERT_TRUE(text);
  // The deepest value the writer accepts must also be accepted by the reader; if the two limits
  // drifted apart, this would show it.
  EXPECT_TRUE(serde::parse_json_text(*text));
}

// Shows where a float loses its short form. Written directly from the record, scale is printed as
// a float and stays 1.1; on its way through a Value it becomes a double, and the digits the float
// really held appear.
TEST(Golden, FloatsInValuesAreWidened) {
  auto special = serde::from_json_text<Special>(
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":1.1,"ratio":0.1})");
  ASSERT_TRUE(special);
  auto value = serde::to_json_value(*special);
  ASSERT_TRUE(value);
  // The float nearest to 1.1 is about 1.10000002384. Printed as a double it needs the digits
  // 1.100000023841858 to be read back exactly.
  EXPECT_EQ(*serde::to_json_text((*value)["scale"]), "1.100000023841858");
  // Keys from a Value come out sorted, so ratio stands before scale here. The text written
  // directly from the record below keeps the declared order, with scale first.
  EXPECT_EQ(
      *serde::to_json_text(*value),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ratio":0.1,"scale":1.100000023841858})");
  // Non-finite floats are written as null and read back as none.
  special->ratio = std::numeric_limits<double>::quiet_NaN();
  special->scale = std::numeric_limits<float>::infinity();
  auto text = serde::to_json_text(*special);
  ASSERT_TRUE(text);
  // An optional that holds a non-finite number is written as null, unlike an empty optional, whose
  // key is left out. After reading back, the two can no longer be told apart.
  EXPECT_EQ(*text, R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","scale":null,"ratio":null})");
  auto back = serde::from_json_text<Special>(*text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->scale);
  EXPECT_FALSE(back->ratio);
}

// A NaN or infinity has no JSON number. Where the field is optional it is written as
// null and reads back as none; anywhere else null would not read back, so the writers
// refuse it.
TEST(Golden, NonFiniteFloats) {
  // Static constants can be used in the row lambdas without being captured. That matters because
  // only a lambda without captures converts to the plain function pointer kept in each row.
  static constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    // Edits the ready-made Segment in place, so a row states only how it differs from the finite
    // one.
    void (*change)(Segment&);
    std::string_view expected;  // the compact text, or "!! " and the error of both writers
  };
  // The first row changes nothing and fixes the text that the others vary: unset optionals are
  // left out, and samples stays. In the last row the good 1.0 comes before the bad element, so the
  // list must be checked past its first entry.
  const Row rows[] = {
      {"finite", [](Segment&) {}, R"({"start":1.5,"gain":0.5,"samples":[1.0]})"},
      {"optional f32 NaN", [](Segment& s) { s.level = kNan; },
       R"({"start":1.5,"gain":0.5,"level":null,"samples":[1.0]})"},
      {"optional f64 -inf", [](Segment& s) { s.cost = -kInf; },
       R"({"start":1.5,"gain":0.5,"cost":null,"samples":[1.0]})"},
      {"required f64 NaN", [](Segment& s) { s.start = kNan; },
       "!! invalid value: floating point `NaN`, expected a finite number"},
      {"required f32 inf", [](Segment& s) { s.gain = static_cast<float>(kInf); },
       "!! invalid value: floating point `inf`, expected a finite number"},
      {"list element -inf", [](Segment& s) { s.samples.push_back(static_cast<float>(-kInf)); },
       "!! invalid value: floating point `-inf`, expected a finite number"},
  };
  for (const auto& row : rows) {
    // Built anew for each row, so one row's change cannot reach the next. The values follow the
    // member order start, gain, level, cost, samples, and moving a member in Segment would shift
    // them.
    Segment s{1.5, 0.5f, std::nullopt, std::nullopt, {1.0f}};
    row.change(s);
    auto text = serde::to_json_text(s);
    // The pretty form must accept and refuse the same records as the compact one. Its layout is
    // not compared; below, it only has to read back.
    auto pretty = serde::to_json_text(s, serde::Style::Pretty);
    auto value = serde::to_json_value(s);
    // The mark at the start of expected decides which half of the loop runs. substr(3) drops the
    // three characters "!! " to leave the bare error. No position follows it, since writing has no
    // input text to point into.
    if (row.expected.starts_with("!! ")) {
      ASSERT_FALSE(text) << row.what;
      EXPECT_EQ(text.error().text(), row.expected.substr(3)) << row.what;
      ASSERT_FALSE(pretty) << row.what;
      ASSERT_FALSE(value) << row.what;
      EXPECT_EQ(value.error().text(), row.expected.substr(3)) << row.what;
      // The checks below dereference all three results, which hold errors in this case.
      continue;
    }
    ASSERT_TRUE(text) << row.what << ": " << text.error().text();
    EXPECT_EQ(*text, row.expected) << row.what;
    ASSERT_TRUE(pretty) << row.what;
    ASSERT_TRUE(value) << row.what;
    // Whatever is written reads back, with the non-finite optionals as none.
    for (const auto& back : {serde::from_json_text<Segment>(*text),
                             serde::from_json_text<Segment>(*pretty),
                             serde::from_json_value<Segment>(*value)}) {
      // The three results are the compact text, the pretty text and the Value, each read back.
      // ASSERT leaves the test at the first failure, which keeps the lines below from using a
      // result that holds an error.
      ASSERT_TRUE(back) << row.what << ": " << back.error().text();
      EXPECT_EQ(back->start, 1.5);
      // No row ends with a level here: it was either never set and left out, or written as null.
      // The same goes for cost.
      EXPECT_FALSE(back->level);
      EXPECT_FALSE(back->cost);
    }
  }
}

// Builds the buffered form by hand, so that an enumeration can be given as an index or as bytes
// and not just as a string.
TEST(Golden, VariantIndexOnTheBufferedRoute) {
  serde::Content eleven = serde::Content::map();
  // The entries are kept in the order they are added. The lines below replace the kind through
  // entries[1], so id must be added first.
  eleven.entries.emplace_back(serde::Content::string("id"), serde::Content::string("h"));
  // ContentKind has eleven names with indices 0 to 10, so 11 is the first index out of range. The
  // message gives that range and carries no position.
  eleven.entries.emplace_back(serde::Content::string("kind"), serde::Content::unsigned_int(11));
  auto refused = serde::from_content<ContentHandle>(eleven);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "invalid value: integer `11`, expected variant index 0 <= i < 11");
  // Only the value is replaced; the key and the id stay, so the outcome can change only because of
  // the index.
  eleven.entries[1].second = serde::Content::unsigned_int(10);
  auto other = serde::from_content<ContentHandle>(eleven);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, ContentKind::Other);
  // Bytes are compared as text; an unknown name given as bytes is shown decoded.
  eleven.entries[1].second = serde::Content::bytes("audio");
  EXPECT_EQ(serde::from_content<ContentHandle>(eleven)->kind, ContentKind::Audio);
  // The byte FF never occurs in UTF-8, so the name cannot match and cannot be shown as it is. In
  // the message it becomes the replacement character U+FFFD, whose UTF-8 form is the three bytes
  // EF BF BD.
  eleven.entries[1].second = serde::Content::bytes("\xFFx");
  // Compares just the first 26 bytes, to leave out the long list of names. The opening words with
  // their backquote take 17 bytes, the replacement character 3, and the x, the closing backquote,
  // the comma, the space and "ex" the other 6.
  EXPECT_EQ(serde::from_content<ContentHandle>(eleven).error().message().substr(0, 26),
            "unknown variant `\xEF\xBF\xBDx`, ex");
}

// The name helpers can be used without reading a record and must follow the same schema, so their
// spellings and errors match those in the table.
TEST(Golden, EnumerationsByName) {
  EXPECT_EQ(*serde::enum_from_name<ContentKind>("three_d_model"), ContentKind::ThreeDModel);
  // The reverse of the lookup above: the two calls together take one name to its enumerator and
  // back.
  EXPECT_EQ(serde::enum_name(ContentKind::ThreeDModel), "three_d_model");
  // This is the phrase that follows "expected" in wrong-kind errors. The table pins the same words
  // inside whole messages, such as a string given for a ContentHandle.
  EXPECT_EQ(serde::expectation_text<ContentHandle>(), "struct ContentHandle");
  EXPECT_EQ(serde::expectation_text<HistoryEventKind>(), "internally tagged enum HistoryEventKind");
  // Lookup is exact about case, and the failure lists the names just as a failed read of a record
  // does. With two names they are joined by "or"; the table shows the longer "one of" form.
  auto manual = serde::enum_from_name<PauseReason>("MANUAL");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().message(), "unknown variant `MANUAL`, expected `Manual` or `InputRequired`");
}

// The errors are made directly through their factory functions, so this pins only the wording; no
// Python object is converted here.
TEST(Golden, PythonRouteMessages) {
  EXPECT_EQ(serde::Error::key_type().text(), "dict keys must have type str");
  // The actual type comes first and the expected one second. Swapping them would still compile, as
  // both are given as strings.
  EXPECT_EQ(serde::Error::wrong_type("int", "str").text(),
            "unexpected type: 'int' object is not an instance of 'str'");
  // The wording for None differs in more than the name: it leaves out the word "object" that
  // follows 'int' above.
  EXPECT_EQ(serde::Error::wrong_type("", "Mapping").text(),
            "unexpected type: 'None' is not an instance of 'Mapping'");
  EXPECT_EQ(serde::Error::unsupported_type("object").text(), "unsupported type object");
  EXPECT_EQ(serde::Error::number_range().text(), "JSON number out of range");
  // prefix puts its argument in front of the message unchanged, so the colon and the space have to
  // be part of the argument.
  EXPECT_EQ(serde::Error::missing_field("x").prefix("Serialization error: ").text(),
            "Serialization error: missing field `x`");
}

// JSON text is Unicode, while a path may hold bytes that are not UTF-8. Such a path is refused
// with an error and is not written with replaced characters, which would name a different file.
TEST(Golden, PathThatIsNotUtf8CannotBeWritten) {
  Special s;
  // FF cannot occur in UTF-8. Going through std::string passes the byte on as a plain char. The
  // other members keep their initial state, so the path is the only thing that can make the
  // writers fail.
  s.path = std::filesystem::path(std::string("/tmp/\xFF"));
  auto text = serde::to_json_text(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  // The Value writer must refuse too; otherwise the bad path would get into a Value and the
  // trouble would show up only later, away from its source.
  auto value = serde::to_json_value(s);
  ASSERT_FALSE(value);
}

}  // namespace
