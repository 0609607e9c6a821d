// The JSON form of snapshots: golden texts, timestamps, the reader and its positioned errors.
#include <gtest/gtest.h>

#include "core/snapshot.h"
#include "snapshot_fixtures.h"

using namespace vornex::core;
using namespace vornex::core::testing;
using vornex::json::Value;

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
  s.context_state["b"] = StateValue::of_bytes({1, 2});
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

TEST(SnapshotJson, StringEscapes) {
  WorkflowSnapshot s = minimal_snapshot();
  s.workflow_name = std::string("q\"b\\\x01\x1f\b\f\t\r\n\xc3\xa9", 13);
  const std::string text = workflow_snapshot_to_json(s).value();
  EXPECT_NE(text.find(R"("workflow_name":"q\"b\\\u0001\u001f\b\f\t\r\n)" "\xc3\xa9\""), std::string::npos) << text;
}

TEST(SnapshotJson, TimestampForms) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2025-01-02T03:04:05Z"},           {250'000'000, "2025-01-02T03:04:05.250Z"},
      {1'000, "2025-01-02T03:04:05.000001Z"}, {1, "2025-01-02T03:04:05.000000001Z"},
      {123'456'000, "2025-01-02T03:04:05.123456Z"},
  };
  for (const auto& c : cases) {
    Timestamp t = minimal_snapshot().timestamp;
    t.nanos = c.nanos;
    EXPECT_EQ(t.to_rfc3339(), c.text);
    EXPECT_EQ(Timestamp::parse_rfc3339(c.text).value(), t);
  }
  EXPECT_EQ(Timestamp::parse_rfc3339("2025-01-02T05:34:05+02:30").value(), minimal_snapshot().timestamp);
  EXPECT_EQ(Timestamp::parse_rfc3339("2025-01-01T23:04:05-04:00").value(), minimal_snapshot().timestamp);
  EXPECT_EQ(Timestamp{-1}.to_rfc3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Timestamp::parse_rfc3339("2024-02-29T00:00:00Z").value().to_rfc3339(), "2024-02-29T00:00:00Z");
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-01-02T03:04:05", "2025-01-02 03:04:05Zx", "2025-13-01T00:00:00Z",
                          "2025-01-02T03:04:05.Z", ""})
    EXPECT_FALSE(Timestamp::parse_rfc3339(bad)) << bad;
}

TEST(SnapshotJson, WriterRefusesWhatTheReaderRejects) {
  WorkflowSnapshot s = minimal_snapshot();
  s.context_state["deep"] = StateValue::of_json(nested_arrays(124));
  EXPECT_TRUE(workflow_snapshot_to_json(s));
  s.context_state["deep"] = StateValue::of_json(nested_arrays(125));
  auto w = workflow_snapshot_to_json(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "serialization error: recursion limit exceeded");
  EXPECT_FALSE(workflow_snapshot_to_json_pretty(s));

  WorkflowSnapshot m = minimal_snapshot();
  m.metadata["deep"] = nested_arrays(125);
  EXPECT_TRUE(workflow_snapshot_to_json(m));
  m.metadata["deep"] = nested_arrays(126);
  EXPECT_FALSE(workflow_snapshot_to_json(m));

  WorkflowSnapshot u = minimal_snapshot();
  u.metadata["k"] = std::string("\xff\xfe");
  auto bad = workflow_snapshot_to_json(u);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<WorkflowError::Serialization>());
  u.metadata.clear();
  u.workflow_name = "\xc3";
  EXPECT_FALSE(workflow_snapshot_to_json(u));
}
