// The JSON form of snapshots: golden texts, timestamps, the reader and its positioned errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/snapshot.h"
#include "serde/timestamp.h"
#include "snapshot_fixtures.h"

using namespace vornex::core;
using namespace vornex::core::testing;
using vornex::json::Value;

// Pins the exact text, and with it the member order, the timestamp without a fraction at zero
// nanoseconds, and the empty maps and lists, which are written out and not omitted. The pretty
// form keeps empty containers on one line.
TEST(SnapshotJson, MinimalGoldenTexts) {
  EXPECT_EQ(workflow_snapshot_to_json(minimal_snapshot()).value(),
            R"({"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("timestamp":"2025-01-02T03:04:05Z","context_state":{},"collected_events":{},"pending_events":[],)"
            R"("metadata":{}})");
  EXPECT_EQ(workflow_snapshot_to_json_pretty(minimal_snapshot()).value(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"workflow_name\": \"demo\",\n"
            "  \"run_id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n"
            "  \"timestamp\": \"2025-01-02T03:04:05Z\",\n"
            "  \"context_state\": {},\n"
            "  \"collected_events\": {},\n"
            "  \"pending_events\": [],\n"
            "  \"metadata\": {}\n"
            "}");
}

TEST(SnapshotJson, FullGoldenTexts) {
  WorkflowSnapshot s = single_entry_snapshot();
  s.context_state.clear();
  // Bytes are written as an array of numbers under the name of their kind, so {1, 2} becomes
  // {"Bytes":[1,2]}.
  s.context_state["b"] = StateValue::of_bytes({1, 2});
  // The raw literal holds a backslash and an n, which the parser turns into a real newline. The
  // writer has to escape it again, so the expected text shows the two characters once more.
  s.metadata["m"] = Value::parse(R"({"z":[1,{"y":"a\nb"}]})");
  s.metadata.erase("run_id");
  EXPECT_EQ(workflow_snapshot_to_json(s).value(),
            R"({"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("timestamp":"2025-01-02T03:04:05.250Z","context_state":{"b":{"Bytes":[1,2]}},)"
            R"("collected_events":{"Tick":[{"i":1},-3]},"pending_events":[{"event_type":"Tick","data":{},)"
            R"("source_step":null},{"event_type":"Tock","data":[true],"source_step":"step_a"}],)"
            R"("metadata":{"m":{"z":[1,{"y":"a\nb"}]}}})");
  EXPECT_EQ(workflow_snapshot_to_json_pretty(s).value(),
            R"({
  "version": 1,
  "workflow_name": "demo",
  "run_id": "00112233-4455-6677-8899-aabbccddeeff",
  "timestamp": "2025-01-02T03:04:05.250Z",
  "context_state": {
    "b": {
      "Bytes": [
        1,
        2
      ]
    }
  },
  "collected_events": {
    "Tick": [
      {
        "i": 1
      },
      -3
    ]
  },
  "pending_events": [
    {
      "event_type": "Tick",
      "data": {},
      "source_step": null
    },
    {
      "event_type": "Tock",
      "data": [
        true
      ],
      "source_step": "step_a"
    }
  ],
  "metadata": {
    "m": {
      "z": [
        1,
        {
          "y": "a\nb"
        }
      ]
    }
  }
})");
}

TEST(SnapshotJson, MapsAreWrittenInKeyOrderInBothForms) {
  WorkflowSnapshot s = minimal_snapshot();
  // The keys are added out of order on purpose. "a" and "alpha" share a prefix, which checks that
  // the shorter key comes first.
  for (const char* key : {"zeta", "alpha", "mid", "b", "a"}) {
    s.context_state[key] = StateValue::of_json(1);
    s.metadata[key] = 1;
    s.collected_events[key] = {Value::object()};
  }
  const std::string text = workflow_snapshot_to_json(s).value();
  for (const char* map : {"\"context_state\":{", "\"collected_events\":{", "\"metadata\":{"}) {
    std::size_t at = text.find(map);
    std::vector<std::size_t> positions;
    for (const char* key : {"\"a\":", "\"alpha\":", "\"b\":", "\"mid\":", "\"zeta\":"}) {
      // The search starts at the map's own opening, so hits in earlier maps do not count. The
      // quotes and colon in the pattern keep "a" from matching inside "alpha".
      positions.push_back(text.find(key, at));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << map << text;
  }
  // The same snapshot read back from either form is written the same.
  EXPECT_EQ(workflow_snapshot_to_json(workflow_snapshot_from_json(text).value()).value(), text);
  const Bytes packed = workflow_snapshot_to_msgpack(s).value();
  // Key order makes the packed form repeatable too: reading and rewriting gives the same bytes,
  // and converting to JSON gives the same text as writing the original directly.
  EXPECT_EQ(workflow_snapshot_to_msgpack(workflow_snapshot_from_msgpack(packed).value()).value(),
            packed);
  EXPECT_EQ(workflow_snapshot_to_json(workflow_snapshot_from_msgpack(packed).value()).value(),
            text);
}

TEST(SnapshotJson, StringEscapes) {
  WorkflowSnapshot s = minimal_snapshot();
  // The explicit length of 13 counts the bytes after C++ escapes are resolved: eleven single
  // characters and the two UTF-8 bytes of the last one.
  s.workflow_name = std::string("q\"b\\\x01\x1f\b\f\t\r\n\xc3\xa9", 13);
  const std::string text = workflow_snapshot_to_json(s).value();
  EXPECT_NE(text.find(R"("workflow_name":"q\"b\\\u0001\u001f\b\f\t\r\n)" "\xc3\xa9\""), std::string::npos) << text;
}

TEST(SnapshotJson, TimestampForms) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 250,000,000 ns gives
  // .250, 1,000 ns gives .000001 and 1 ns needs all nine.
  const Case cases[] = {
      {0, "2025-01-02T03:04:05Z"},           {250'000'000, "2025-01-02T03:04:05.250Z"},
      {1'000, "2025-01-02T03:04:05.000001Z"}, {1, "2025-01-02T03:04:05.000000001Z"},
  };
  for (const auto& c : cases) {
    WorkflowSnapshot s = minimal_snapshot();
    s.timestamp.nanos = c.nanos;
    const std::string text = workflow_snapshot_to_json(s).value();
    EXPECT_NE(text.find(std::string("\"timestamp\":\"") + c.text + "\""), std::string::npos) << text;
    EXPECT_EQ(workflow_snapshot_from_json(text).value(), s);
  }
  // Offsets are converted to UTC.
  for (const char* ts : {"2025-01-02T05:34:05+02:30", "2025-01-01T23:04:05-04:00"}) {
    std::string text = workflow_snapshot_to_json(minimal_snapshot()).value();
    // The replaced timestamp is 20 characters long. 05:34:05 at +02:30 and 23:04:05 the day before
    // at -04:00 are both 03:04:05Z, so either text must read as the minimal snapshot.
    text.replace(text.find("2025-01-02T03:04:05Z"), 20, ts);
    EXPECT_EQ(workflow_snapshot_from_json(text).value(), minimal_snapshot()) << ts;
  }
}

TEST(SnapshotJson, WriterRefusesWhatTheReaderRejects) {
  WorkflowSnapshot s = minimal_snapshot();
  // The snapshot object, the context_state map and the {"Json":...} wrapper take three levels, so
  // 124 nested arrays reach 127, the deepest the reader takes. One more is refused, and the error
  // names the key.
  s.context_state["deep"] = StateValue::of_json(nested_arrays(124));
  EXPECT_TRUE(workflow_snapshot_to_json(s));
  s.context_state["deep"] = StateValue::of_json(nested_arrays(125));
  auto w = workflow_snapshot_to_json(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "serialization error: context state key \"deep\" is nested deeper than the JSON "
            "form allows");
  EXPECT_FALSE(workflow_snapshot_to_json_pretty(s));

  WorkflowSnapshot m = minimal_snapshot();
  m.metadata["deep"] = nested_arrays(125);
  // Metadata values have no kind wrapper, so only two levels surround them and 125 arrays still
  // fit: 2 + 125 = 127.
  EXPECT_TRUE(workflow_snapshot_to_json(m));
  m.metadata["deep"] = nested_arrays(126);
  EXPECT_EQ(
      workflow_snapshot_to_json(m).error().message(),
      "serialization error: metadata key \"deep\" is nested deeper than the JSON form allows");

  // Events name their type; a snapshot read from MessagePack, which nests deeper, says so when
  // converted.
  WorkflowSnapshot e = minimal_snapshot();
  e.pending_events.push_back({"Job", nested_arrays(200), std::nullopt});
  EXPECT_EQ(workflow_snapshot_to_json(e).error().message(),
            "serialization error: pending event of type \"Job\" is nested deeper than the JSON "
            "form allows");
  WorkflowSnapshot c = minimal_snapshot();
  // The first event is shallow and the second too deep, so the writer has to check each event in
  // the list and not just the first.
  c.collected_events["Job"] = {Value::object(), nested_arrays(200)};
  EXPECT_EQ(workflow_snapshot_to_json(c).error().message(),
            "serialization error: collected event of type \"Job\" is nested deeper than the JSON "
            "form allows");
  WorkflowSnapshot packed = minimal_snapshot();
  packed.context_state["deep"] = StateValue::of_json(nested_arrays(500));
  // 500 levels pass through MessagePack in both directions. Only the later conversion to JSON is
  // refused.
  auto read = workflow_snapshot_from_msgpack(workflow_snapshot_to_msgpack(packed).value());
  ASSERT_TRUE(read);
  EXPECT_EQ(
      workflow_snapshot_to_json(*read).error().message(),
      "serialization error: context state key \"deep\" is nested deeper than the JSON form allows");

  WorkflowSnapshot u = minimal_snapshot();
  // The bytes 0xff and 0xfe never occur in UTF-8, so this string cannot be written as JSON text.
  u.metadata["k"] = std::string("\xff\xfe");
  auto bad = workflow_snapshot_to_json(u);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<WorkflowError::Serialization>());
  // rfind with position 0 tests for a prefix. The end of the message is left open, and only the
  // part naming the key is pinned.
  EXPECT_EQ(bad.error().message().rfind("serialization error: metadata key \"k\": ", 0), 0u)
      << bad.error().message();
  // Clears the bad metadata first, so the next failure can come only from the workflow name, where
  // 0xc3 opens a two-byte sequence that is cut off.
  u.metadata.clear();
  u.workflow_name = "\xc3";
  EXPECT_FALSE(workflow_snapshot_to_json(u));
}

namespace {

// The minimal snapshot's JSON text with `members` spliced in before "metadata" and `replace` applied.
const std::string kMinimalText =
    R"({"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
    R"("timestamp":"2025-01-02T03:04:05Z","context_state":{},"collected_events":{},"pending_events":[],)"
    R"("metadata":{}})";

// Returns a copy of kMinimalText with the value of one member replaced by raw JSON text, which may
// be deliberately wrong. The name must be a member of that text already, since the search result
// is used unchecked.
std::string with_member(std::string_view name, std::string_view value) {
  std::string text = kMinimalText;
  const std::string key = "\"" + std::string(name) + "\":";
  const auto at = text.find(key);
  const auto start = at + key.size();
  // The value runs to the next top-level comma or the closing brace; the minimal values hold neither.
  auto end = text.find_first_of(",}", start);
  // For {} the search stops at the closing brace inside the value, one character short. Both empty
  // containers are two characters long, so the end is set from the start instead.
  if (text[start] == '{' || text[start] == '[') end = start + 2;
  text.replace(start, end - start, value);
  return text;
}

std::string read_error(std::string_view text) {
  auto r = workflow_snapshot_from_json(text);
  // An accepted text gives "<ok>", which matches no expected message, so a reader that is too
  // lenient shows up as a plain mismatch.
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace

TEST(SnapshotJson, RoundTripAndRewrite) {
  const WorkflowSnapshot s = single_entry_snapshot();
  // Both writers share one signature, so a single loop covers them. The text is rewritten with the
  // writer that made it, because the compact and pretty forms differ.
  for (auto* writer : {&workflow_snapshot_to_json, &workflow_snapshot_to_json_pretty}) {
    const std::string text = writer(s).value();
    const WorkflowSnapshot back = workflow_snapshot_from_json(text).value();
    EXPECT_EQ(back, s);
    EXPECT_EQ(writer(back).value(), text);
  }
  WorkflowSnapshot bytes = minimal_snapshot();
  // 0 and 255 are the two ends of the byte range. The empty Native value checks that its kind
  // survives even with no content.
  bytes.context_state["b"] = StateValue::of_bytes({0, 255, 7});
  bytes.context_state["n"] = StateValue::of_native({});
  EXPECT_EQ(workflow_snapshot_from_json(workflow_snapshot_to_json(bytes).value()).value(), bytes);
}

TEST(SnapshotJson, ReaderAcceptsWiderForms) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string no_version = kMinimalText;
  // Starts at index 1 to keep the opening brace, and takes the comma along with the member so that
  // the rest is still valid JSON. A missing version reads as 1.
  no_version.erase(1, std::string(R"("version":1,)").size());
  const Case same_as_minimal[] = {
      {"no version", no_version},
      {"whitespace around", " \n\t" + kMinimalText + "\r\n "},
      {"unknown top-level member", R"({"extra":{"deep":[1,{"x":null}]},)" + kMinimalText.substr(1)},
      {"upper-case run id", with_member("run_id", R"("00112233-4455-6677-8899-AABBCCDDEEFF")")},
      {"braced run id", with_member("run_id", R"("{00112233-4455-6677-8899-aabbccddeeff}")")},
      {"urn run id", with_member("run_id", R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")")},
      {"simple run id", with_member("run_id", R"("00112233445566778899aabbccddeeff")")},
      {"array form",
       R"([1,"demo","00112233-4455-6677-8899-aabbccddeeff","2025-01-02T03:04:05Z",{},{},[],{}])"},
  };
  for (const auto& c : same_as_minimal) {
    auto r = workflow_snapshot_from_json(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, minimal_snapshot()) << c.name;
  }
  // The UUID is written lower-case whatever form it was read in.
  auto upper = workflow_snapshot_from_json(with_member("run_id", R"("{00112233-4455-6677-8899-AABBCCDDEEFF}")"));
  EXPECT_NE(workflow_snapshot_to_json(*upper)->find("aabbccddeeff"), std::string::npos);
}

TEST(SnapshotJson, ReaderFieldValues) {
  auto s = workflow_snapshot_from_json(with_member(
      "context_state", R"({"a":{"Bytes":[1,2]},"b":{"Bytes":"hi\n"},"c":{"Native":[]},"j":{"Json":{"k":[1]}},"a":{"Json":3}})"));
  ASSERT_TRUE(s) << s.error().message();
  // Five members were given, but "a" occurs twice, so four entries remain.
  EXPECT_EQ(s->context_state.size(), 4u);
  EXPECT_EQ(s->context_state["a"], StateValue::of_json(3));  // the later of two members wins
  // Bytes may also be given as a string. Its JSON escapes are decoded first, so \n becomes one
  // newline byte and the value has three bytes.
  EXPECT_EQ(s->context_state["b"], StateValue::of_bytes({'h', 'i', '\n'}));
  EXPECT_EQ(s->context_state["c"], StateValue::of_native({}));
  EXPECT_EQ(s->context_state["j"], StateValue::of_json(Value::parse(R"({"k":[1]})")));

  // Covers both event forms. Objects take their members in any order, ignore unknown ones and may
  // omit source_step; arrays go by position, and a null third element means no source step.
  s = workflow_snapshot_from_json(with_member(
      "pending_events",
      R"([{"event_type":"A","data":null},{"data":1,"source_step":null,"event_type":"B","x":0},["C",{},"s"],["D",2,null]])"));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->pending_events.size(), 4u);
  // A data member that is null counts as present and is kept as JSON null. Leaving data out is an
  // error, as ReaderFailures shows.
  EXPECT_EQ(s->pending_events[0], (SerializedEvent{"A", nullptr, std::nullopt}));
  EXPECT_EQ(s->pending_events[1], (SerializedEvent{"B", 1, std::nullopt}));
  EXPECT_EQ(s->pending_events[2], (SerializedEvent{"C", Value::object(), "s"}));
  EXPECT_EQ(s->pending_events[3], (SerializedEvent{"D", 2, std::nullopt}));

  s = workflow_snapshot_from_json(with_member("metadata", R"({"k":1,"k":2,"f":1.0})"));
  EXPECT_EQ(s->metadata["k"], 2);
  // 1.0 must stay a floating-point number and not collapse to the integer 1.
  EXPECT_TRUE(s->metadata["f"].is_number_float());
  // Version 0 is accepted and kept as read; the reader does not raise it to the current version.
  EXPECT_EQ(workflow_snapshot_from_json(with_member("version", "0")).value().version, 0u);
}

TEST(SnapshotJson, ReaderFailures) {
  std::string no_run_id = kMinimalText;
  no_run_id.erase(no_run_id.find(R"("run_id")"), std::string(R"("run_id":"00112233-4455-6677-8899-aabbccddeeff",)").size());
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string pre = "serialization error: ";
  // Columns count from 1. The minimal text is 194 characters long, so in the trailing-characters
  // case the space is column 196 minus 1 and the x is column 196. For a repeated field the column
  // is the end of the second name, 36 in that case.
  const Case cases[] = {
      {"version too new", with_member("version", "2"), "snapshot version 2 is newer than supported version 1"},
      {"negative version", with_member("version", "-1"), pre + "invalid value: integer `-1`, expected u32"},
      {"trailing characters", kMinimalText + " x", pre + "trailing characters at line 1 column 196"},
      {"top-level string", R"("snapshot")", pre + "invalid type: string \"snapshot\", expected struct WorkflowSnapshot at line 1 column 10"},
      {"duplicate field", R"({"workflow_name":"a","workflow_name":"b"})", pre + "duplicate field `workflow_name` at line 1 column 36"},
      {"missing field", no_run_id, pre + "missing field `run_id`"},
      {"empty array", "[]", pre + "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {"short array", R"([1,"demo"])", pre + "invalid length 2, expected struct WorkflowSnapshot with 8 elements"},
      {"nine-value array",
       R"([1,"demo","00112233-4455-6677-8899-aabbccddeeff","2025-01-02T03:04:05Z",{},{},[],{},9])",
       pre + "trailing characters at line 1 column 85"},
      {"trailing comma in array",
       R"([1,"demo","00112233-4455-6677-8899-aabbccddeeff","2025-01-02T03:04:05Z",{},{},[],{},])",
       pre + "trailing comma at line 1 column 85"},
      {"unknown kind", with_member("context_state", R"({"k":{"json":1}})"),
       pre + "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`"},
      {"bare kind", with_member("context_state", R"({"k":"Json"})"),
       pre + "invalid type: unit variant, expected newtype variant"},
      {"two kinds", with_member("context_state", R"({"k":{"Json":1,"Bytes":[]}})"),
       pre + "expected value"},
      {"byte out of range", with_member("context_state", R"({"k":{"Bytes":[256]}})"),
       pre + "invalid value: integer `256`, expected u8"},
      {"bad run id", with_member("run_id", R"("0011")"), pre + "UUID parsing failed: "},
      {"event without data", with_member("pending_events", R"([{"event_type":"A"}])"),
       pre + "missing field `data`"},
      {"short event array", with_member("pending_events", R"([["A",1]])"),
       pre + "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {"duplicate event member", with_member("pending_events", R"([{"data":1,"data":2}])"),
       pre + "duplicate field `data`"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error(c.text);
    // Messages that spell out their position, and the version error, which has none, are compared
    // whole. The others fix only the beginning, and the position is checked by pattern.
    if (c.message.find(" at line ") != std::string::npos || !c.message.starts_with(pre)) {
      EXPECT_EQ(got, c.message) << c.name;
    } else {
      // Every reader fault carries the position where the reader stopped.
      EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
      EXPECT_TRUE(std::regex_search(got, std::regex(" at line 1 column [0-9]+$"))) << c.name << ": " << got;
    }
  }
}

TEST(SnapshotJson, RecursionLimit) {
  WorkflowSnapshot s = minimal_snapshot();
  s.context_state["deep"] = StateValue::of_json(nested_arrays(124));
  const std::string ok = workflow_snapshot_to_json(s).value();
  EXPECT_EQ(workflow_snapshot_from_json(ok).value(), s);

  // Built by hand because the writer refuses this depth: three surrounding levels and 125 arrays
  // make 128, one past the limit. The reader has to stop with an error of its own.
  std::string deep = std::string(125, '[') + std::string(125, ']');
  const std::string message = read_error(with_member("context_state", R"({"deep":{"Json":)" + deep + "}}"));
  EXPECT_TRUE(message.starts_with("serialization error: recursion limit exceeded at line 1 column ")) << message;
}
