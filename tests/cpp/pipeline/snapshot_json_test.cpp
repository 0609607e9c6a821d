// The pipeline snapshot's JSON text: the written layout, the round trip, and the reader's errors.
#include "pipeline_test_util.h"

using namespace vornex;
using namespace vornex::pipeline;
using namespace vornex::pipeline::testing;

namespace {

// The values are picked to exercise the writer: quotes that need escaping, object keys out of
// order, an absent branch name and a very small cost.
PipelineSnapshot sample() {
  PipelineSnapshot s;
  s.pipeline_name = "etl \"main\"";
  s.run_id = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  s.timestamp = *serde::Timestamp::parse_rfc3339("2025-03-02T10:30:00.250Z");
  s.current_stage_index = 2;
  // The first result has neither usage nor cost and the second has both, so the layout test sees
  // the two optional keys left out as well as written.
  s.completed_stages = {
      StageResult{"a", Value::parse(R"({"b":1,"a":2})"), false, 12, std::nullopt, std::nullopt},
      StageResult{"b", nullptr, true, 0, TokenUsage{1, 2, 3, 0, 0, 0, 0}, 0.0000001}};
  // The run id is left unset, which is why the nested snapshot is written with the nil id.
  core::WorkflowSnapshot w;
  w.workflow_name = "wf";
  w.timestamp = s.timestamp;
  s.active_snapshots = {ActiveWorkflowSnapshot{"b", std::nullopt, w}};
  s.shared_state = {{"k", Value(1)}};
  s.input = Value::parse(R"({"x":[1,2.5]})");
  return s;
}

// Absent values are treated in two ways: `usage` and `cost_usd` lose their key, while
// `branch_name` is written as null. Keys inside free JSON values come out sorted, so {"b":1,"a":2}
// is written with "a" first.
TEST(SnapshotJson, CompactLayout) {
  auto text = pipeline_snapshot_to_json(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"pipeline_name":"etl \"main\"","run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
      R"("timestamp":"2025-03-02T10:30:00.250Z","current_stage_index":2,"completed_stages":[)"
      R"({"name":"a","output":{"a":2,"b":1},"skipped":false,"duration_ms":12},)"
      R"({"name":"b","output":null,"skipped":true,"duration_ms":0,"usage":{"prompt_tokens":1,)"
      R"("completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,"cached_input_tokens":0,)"
      R"("audio_input_tokens":0,"audio_output_tokens":0},"cost_usd":1e-7}],"active_snapshots":[)"
      R"({"stage_name":"b","branch_name":null,"workflow_snapshot":{"version":1,"workflow_name":"wf",)"
      R"("run_id":"00000000-0000-0000-0000-000000000000","timestamp":"2025-03-02T10:30:00.250Z",)"
      R"("context_state":{},"collected_events":{},"pending_events":[],"metadata":{}}}],)"
      R"("shared_state":{"k":1},"input":{"x":[1,2.5]}})");
}

TEST(SnapshotJson, BothFormsReadBackEqual) {
  PipelineSnapshot s = sample();
  auto pretty = pipeline_snapshot_to_json_pretty(s);
  ASSERT_TRUE(pretty);
  // The indented form uses two spaces per level and ends at the closing brace, without a final
  // line break.
  EXPECT_TRUE(pretty->starts_with("{\n  \"pipeline_name\": \"etl \\\"main\\\"\",\n"));
  EXPECT_TRUE(pretty->ends_with("\n}"));
  for (const std::string& text : {*pretty, *pipeline_snapshot_to_json(s)}) {
    auto back = pipeline_snapshot_from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  // A cost that is not a number is written null and comes back absent.
  s.completed_stages[1].cost_usd = std::nan("");
  auto back = pipeline_snapshot_from_json(*pipeline_snapshot_to_json(s));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->completed_stages[1].cost_usd.has_value());
}

TEST(SnapshotJson, ExponentsCarryTheirSign) {
  // Plain notation from 1e-5 to below 1e16; beyond it the exponent is written with its sign,
  // at every depth: the cost, free JSON values and the nested workflow snapshots.
  PipelineSnapshot s = sample();
  s.completed_stages[1].cost_usd = 1e16;
  // The values lie on both sides of the limits: 1e15 is written out in full with ".0" and 0.00001
  // stays plain, while 1e16 and 1e-6 switch to an exponent. The others are the extremes of a
  // double and a negative number.
  s.input =
      Value::array({1e16, 1.7976931348623157e308, -2.5e20, 1e15, 0.00001, 1e-6, 1.5e-7, 5e-324});
  s.shared_state = {{"k", Value(1e300)}};
  s.active_snapshots[0].workflow_snapshot.metadata = {{"m", Value(1e21)}};
  const std::string input =
      R"("input":[1e+16,1.7976931348623157e+308,-2.5e+20,1000000000000000.0,0.00001,1e-6,1.5e-7,5e-324])";
  auto compact = pipeline_snapshot_to_json(s);
  ASSERT_TRUE(compact);
  // The closing brace in the pattern makes sure that the number ends there and that the cost is
  // the last key of its stage.
  EXPECT_NE(compact->find(R"("cost_usd":1e+16})"), std::string::npos) << *compact;
  EXPECT_NE(compact->find(input), std::string::npos) << *compact;
  EXPECT_NE(compact->find(R"("shared_state":{"k":1e+300})"), std::string::npos) << *compact;
  EXPECT_NE(compact->find(R"("metadata":{"m":1e+21})"), std::string::npos) << *compact;
  auto pretty = pipeline_snapshot_to_json_pretty(s);
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find("\"cost_usd\": 1e+16\n"), std::string::npos) << *pretty;
  // Four spaces, since the elements of `input` lie two levels deep. The line break after the comma
  // shows that the indented writer puts each element on its own line.
  EXPECT_NE(pretty->find("    1.7976931348623157e+308,\n"), std::string::npos) << *pretty;
  for (const std::string& text : {*compact, *pretty}) {
    auto back = pipeline_snapshot_from_json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  // The workflow snapshot's own form keeps its own rule: no plus sign.
  auto own = core::workflow_snapshot_to_json(s.active_snapshots[0].workflow_snapshot);
  ASSERT_TRUE(own);
  EXPECT_NE(own->find(R"("metadata":{"m":1e21})"), std::string::npos) << *own;
}

// Changes the first match in the sample's compact text. If the writer's layout changes and a
// pattern is no longer found, the expectation names it, and `replace` then throws because the
// position lies beyond the end.
std::string with(std::string_view replace, std::string_view by) {
  std::string text = *pipeline_snapshot_to_json(sample());
  auto at = text.find(replace);
  EXPECT_NE(at, std::string::npos) << replace;
  text.replace(at, replace.size(), by);
  return text;
}

// Gives "ok" or the message without its position, which would otherwise shift with the length of
// each edited text.
std::string read_error(const std::string& text) {
  auto r = pipeline_snapshot_from_json(text);
  if (r) return "ok";
  std::string m = r.error().message();
  // The position is checked by one case below; the rest compare the message alone.
  auto at = m.find(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

TEST(SnapshotJson, ReaderErrors) {
  const std::string prefix = "serialization error: ";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string compact = *pipeline_snapshot_to_json(sample());
  // Two fields are missing at once to fix which one is reported: `run_id`, the earlier in the
  // written order, and not `input`.
  std::string without_run_id_and_input =
      with(R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)", "");
  // `input` is the last key, so erasing from there to the end also removes the closing brace,
  // which the next line puts back.
  without_run_id_and_input.erase(without_run_id_and_input.find(R"(,"input")"));
  without_run_id_and_input += "}";
  // Structs may also be read from arrays by position: a stage result needs its first four
  // elements, and usage and cost may be left out. Integers take no fraction, not even 1.0, and
  // 4294967296 is one more than 32 bits hold. The surrounding object counts towards the nesting
  // limit, so 126 arrays inside it make 127 levels and pass, while 127 arrays make 128 and are
  // refused.
  const Case cases[] = {
      {with(R"(,"input":{"x":[1,2.5]})", ""), "missing field `input`"},
      {without_run_id_and_input, "missing field `run_id`"},
      {with(R"("pipeline_name":"etl \"main\"")", R"("pipeline_name":"a","pipeline_name":"a")"),
       "duplicate field `pipeline_name`"},
      {with(R"("shared_state":{"k":1})", R"("shared_state":null)"),
       "invalid type: null, expected a map"},
      {with(R"("current_stage_index":2)", R"("current_stage_index":1.0)"),
       "invalid type: floating point `1.0`, expected usize"},
      {with(R"("current_stage_index":2)", R"("current_stage_index":-1)"),
       "invalid value: integer `-1`, expected usize"},
      {with(R"("prompt_tokens":1)", R"("prompt_tokens":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("reasoning_tokens":0)", R"("reasoning_tokens":null)"),
       "invalid type: null, expected u32"},
      {with(R"("cost_usd":1e-7)", R"("cost_usd":"x")"),
       R"(invalid type: string "x", expected f64)"},
      {with(R"("run_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff")", R"("run_id":"nope")"),
       "UUID parsing failed: "},
      {with(R"("skipped":false)", R"("skipped":0)"),
       "invalid type: integer `0`, expected a boolean"},
      {with(R"({"stage_name":"b","branch_name":null,)", R"({"stage_name":"b",)"), "ok"},
      {with(
           R"(,"workflow_snapshot":{"version":1,"workflow_name":"wf","run_id":"00000000-0000-0000-0000-000000000000","timestamp":"2025-03-02T10:30:00.250Z","context_state":{},"collected_events":{},"pending_events":[],"metadata":{}})",
           ""),
       "missing field `workflow_snapshot`"},
      {with(R"({"name":"a","output":{"a":2,"b":1},"skipped":false,"duration_ms":12})",
            R"(["a",1,false])"),
       "invalid length 3, expected struct StageResult with 6 elements"},
      {with(R"({"name":"a","output":{"a":2,"b":1},"skipped":false,"duration_ms":12})",
            R"(["a",1,false,4])"),
       "ok"},
      {with(R"("usage":{"prompt_tokens":1,)", R"("usage":{)"), "missing field `prompt_tokens`"},
      {"", "EOF while parsing a value"},
      {"[]", "invalid length 0, expected struct PipelineSnapshot with 8 elements"},
      {"5", "invalid type: integer `5`, expected struct PipelineSnapshot"},
      {compact + " x", "trailing characters"},
      {compact + " \n", "ok"},
      {with(R"("timestamp":"2025-03-02T10:30:00.250Z","current)",
            R"("timestamp":"2025-13-02T10:30:00Z","current)"),
       "input is out of range"},
      {with(R"("input":{"x":[1,2.5]})",
            R"("input":)" + std::string(126, '[') + std::string(126, ']')),
       "ok"},
      {with(R"("input":{"x":[1,2.5]})",
            R"("input":)" + std::string(127, '[') + std::string(127, ']')),
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    if (c.error == "ok") {
      EXPECT_EQ(got, "ok") << c.text;
    } else {
      // Compares the beginning alone, because some messages go on with details, such as the reason
      // a UUID was refused.
      EXPECT_TRUE(got.starts_with(prefix + c.error)) << got << "\n  for " << c.text;
    }
  }
  // Lines and columns count from 1. On the second line two spaces, the quoted key of 15
  // characters, the colon and a space fill columns 1 to 19, so the 5 is in column 20.
  auto r = pipeline_snapshot_from_json("{\n  \"pipeline_name\": 5}");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "serialization error: invalid type: integer `5`, expected a string at line 2 column 20");
}

TEST(SnapshotJson, AcceptedSpellings) {
  // The reader takes the URN prefix and upper-case digits, but the id is held as a value and
  // prints in the plain lower-case form.
  auto r = pipeline_snapshot_from_json(with(R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")",
                                            R"("urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->run_id.to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // A space may stand in place of the "T", and an offset is converted to UTC: 12:30 at +02:00 is
  // 10:30Z. A zero fraction of a second is not printed.
  auto t = pipeline_snapshot_from_json(with(R"("timestamp":"2025-03-02T10:30:00.250Z","current)",
                                            R"("timestamp":"2025-03-02 12:30:00+02:00","current)"));
  ASSERT_TRUE(t);
  EXPECT_EQ(serde::to_rfc3339(t->timestamp), "2025-03-02T10:30:00Z");
}

}  // namespace
