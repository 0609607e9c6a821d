// The Langfuse exporter: events built from span trees, the batch body, the bounded queue, and
// the dispatcher against a local ingestion server (batching, time, failures, a stalled server).
#include "telemetry/langfuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "runtime/rt.h"
#include "support/http_server.h"
#include "support/scoped_log_capture.h"

namespace vornex::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;
using Clock = std::chrono::system_clock;

const Clock::time_point kStart =
    Clock::time_point(std::chrono::milliseconds(1741064767089));  // 2025-03-04T05:06:07.089Z

log::SpanRecord span(std::uint64_t id, std::uint64_t parent, std::string_view name,
                     std::vector<log::SpanField> fields = {}) {
  log::SpanRecord r;
  r.id = id;
  r.parent = parent;
  r.name = name;
  r.fields = std::move(fields);
  r.start = kStart;
  r.end = kStart + 1500ms;
  return r;
}

/// Feeds a layer spans as the tracing facility would (it keeps each span's record and hands
/// the parent's over at creation), and collects the events the layer queues.
struct Layer {
  std::shared_ptr<LangfuseQueue> queue = std::make_shared<LangfuseQueue>(1000, 1000);
  LangfuseLayer layer{queue};
  std::map<std::uint64_t, std::pair<log::SpanRecord, std::unique_ptr<log::SpanExtension>>>
      open_spans;

  void open(log::SpanRecord r) {
    auto parent = open_spans.find(r.parent);
    auto data =
        layer.on_new_span(r, parent != open_spans.end() ? parent->second.second.get() : nullptr);
    const std::uint64_t id = r.id;
    open_spans[id] = {std::move(r), std::move(data)};
  }
  void record(std::uint64_t id, log::SpanField f) {
    auto& [r, data] = open_spans.at(id);
    layer.on_record(*data, f);
    r.fields.push_back(std::move(f));
  }
  void close(std::uint64_t id) {
    auto node = open_spans.extract(id);
    layer.on_close(node.mapped().first, std::move(node.mapped().second));
  }
  std::vector<json::Value> events() { return queue->take(1000); }
};

bool is_uuid(const json::Value& v) {
  return v.is_string() && v.get<std::string>().size() == 36 && v.get<std::string>()[14] == '4';
}

TEST(LangfuseLayer, RunStepAndModelCallFormOneTrace) {
  Layer l;
  l.open(span(1, 0, "workflow.run", {{"workflow_name", "wf"}, {"run_id", "run-1"}}));
  l.open(
      span(2, 1, "workflow.event", {{"event_type", "StartEvent"}, {"source_step", std::nullopt}}));
  l.open(span(3, 2, "workflow.step",
              {{"step_name", "plan"},
               {"event_type", "StartEvent"},
               {"otel.status_code", std::nullopt},
               {"duration_ms", std::nullopt}}));
  l.open(span(4, 3, "llm.complete",
              {{"provider", "openai"},
               {"model", "gpt-x"},
               {"prompt_tokens", std::nullopt},
               {"duration_ms", std::nullopt}}));
  l.record(4, log::SpanField::u64("duration_ms", 12));
  l.record(4, log::SpanField::u64("prompt_tokens", 3));
  l.record(4, log::SpanField::u64("completion_tokens", 4));
  l.record(4, log::SpanField::u64("total_tokens", 7));
  l.record(4, {"finish_reason", "stop"});
  l.record(3, {"otel.status_code", "Error"});
  l.record(3, log::SpanField::u64("duration_ms", 20));
  for (std::uint64_t id : {4, 3, 2, 1}) l.close(id);

  auto events = l.events();
  ASSERT_EQ(events.size(), 3u);  // the event span sends nothing
  json::Value& generation = events[0];
  json::Value& step = events[1];
  json::Value& trace = events[2];
  for (auto* e : {&generation, &step, &trace}) {
    EXPECT_TRUE(is_uuid((*e)["id"])) << e->dump();
    EXPECT_EQ((*e)["timestamp"], "2025-03-04T05:06:07.089Z");
  }
  EXPECT_NE(generation["id"], step["id"]);

  const std::string step_id = step["body"]["id"].get<std::string>();
  EXPECT_TRUE(is_uuid(step_id));
  EXPECT_EQ(generation["type"], "generation-create");
  EXPECT_EQ(generation["body"], json::Value::parse(R"({
      "endTime": "2025-03-04T05:06:08.589Z", "id": )" +
                                                   generation["body"]["id"].dump() + R"(,
      "metadata": {"duration_ms": 12, "finish_reason": "stop"}, "model": "gpt-x", "name": "openai/gpt-x",
      "parentObservationId": ")" + step_id + R"(", "startTime": "2025-03-04T05:06:07.089Z",
      "traceId": "run-1", "usage": {"input": 3, "output": 4, "total": 7}})"));

  // The step's parent is the event span: it sends nothing but is still the step's parent.
  EXPECT_EQ(step["type"], "span-create");
  const json::Value& body = step["body"];
  EXPECT_EQ(body["traceId"], "run-1");
  EXPECT_TRUE(is_uuid(body["parentObservationId"]));
  EXPECT_NE(body["parentObservationId"], "run-1");
  EXPECT_EQ(body["name"], "plan");
  EXPECT_EQ(body["level"], "ERROR");
  EXPECT_EQ(
      body["metadata"],
      json::Value::parse(
          R"({"duration_ms": 20, "event_type": "StartEvent", "otel.status_code": "Error", "step_name": "plan"})"));

  EXPECT_EQ(trace["type"], "trace-create");
  EXPECT_EQ(
      trace["body"],
      json::Value::parse(R"({"id": "run-1", "name": "wf", "timestamp": "2025-03-04T05:06:07.089Z",
      "metadata": {"run_id": "run-1", "workflow_name": "wf"}})"));
}

TEST(LangfuseLayer, PipelineTraceAndNestedRun) {
  Layer l;
  l.open(span(1, 0, "pipeline.run",
              {{"pipeline_name", "pipe"}, log::SpanField::u64("stage_count", 2)}));
  l.open(span(2, 1, "pipeline.stage",
              {{"stage_name", "first"},
               log::SpanField::u64("stage_index", 0),
               log::SpanField::boolean("skipped", false)}));
  l.open(span(3, 2, "pipeline.stage.sequential", {{"stage_name", "first"}}));
  // A workflow run inside a stage: its own trace event, but it stays in the pipeline's trace.
  l.open(span(4, 3, "workflow.run", {{"workflow_name", "inner"}, {"run_id", "run-9"}}));
  l.open(span(5, 4, "workflow.step", {{"step_name", "s"}}));
  for (std::uint64_t id : {5, 4, 3, 2, 1}) l.close(id);

  auto events = l.events();
  ASSERT_EQ(events.size(), 5u);
  const json::Value pipeline = events[4]["body"];
  const json::Value pipeline_id = pipeline["id"];
  EXPECT_TRUE(is_uuid(pipeline_id));
  EXPECT_EQ(pipeline["name"], "pipe");
  EXPECT_EQ(pipeline["metadata"],
            json::Value::parse(R"({"pipeline_name": "pipe", "stage_count": 2})"));

  const json::Value stage = events[3]["body"];
  EXPECT_EQ(stage["traceId"], pipeline_id);
  EXPECT_EQ(stage["parentObservationId"], pipeline_id);
  EXPECT_EQ(stage["name"], "first");
  EXPECT_EQ(stage["metadata"],
            json::Value::parse(R"({"skipped": false, "stage_index": 0, "stage_name": "first"})"));

  const json::Value sequential = events[2]["body"];
  EXPECT_EQ(sequential["traceId"], pipeline_id);
  EXPECT_EQ(sequential["parentObservationId"], stage["id"]);

  const json::Value inner = events[1];
  EXPECT_EQ(inner["type"], "trace-create");
  EXPECT_EQ(inner["body"]["id"], "run-9");
  EXPECT_EQ(inner["body"]["name"], "inner");

  const json::Value step = events[0]["body"];
  EXPECT_EQ(step["traceId"], "run-9");
  EXPECT_EQ(step["parentObservationId"], "run-9");
}

TEST(LangfuseLayer, FallBacksForMissingParentsFieldsAndNames) {
  Layer l;
  // A step with no parent, one whose parent the layer never saw, a stream without usage, and
  // names that only resemble the ones that make events.
  l.open(span(1, 0, "workflow.step", {{"otel.status_code", "ok"}, {"_private", "x"}}));
  l.open(span(2, 99, "llm.stream",
              {{"model", "m"},
               log::SpanField::u64("duration_ms", 5),
               log::SpanField::u64("chunk_count", 9)}));
  l.open(span(3, 0, "workflow.run.extra"));
  l.open(span(4, 0, "Workflow.run", {{"run_id", "r"}}));
  l.open(span(5, 0, "pipeline.run", {{"pipeline_name", "p"}, {"workflow_name", "w"}}));
  for (std::uint64_t id : {1, 2, 3, 4, 5}) l.close(id);
  l.layer.on_close(span(42, 0, "workflow.step"), nullptr);  // never seen opening: no event

  auto events = l.events();
  ASSERT_EQ(events.size(), 3u);
  const json::Value step = events[0]["body"];
  EXPECT_EQ(step["traceId"], "unknown");
  EXPECT_FALSE(step.contains("parentObservationId"));
  EXPECT_EQ(step["name"], "workflow.step");
  EXPECT_EQ(step["level"], "DEFAULT");
  EXPECT_EQ(step["metadata"], json::Value::parse(R"({"otel.status_code": "ok"})"));

  const json::Value stream = events[1]["body"];
  EXPECT_EQ(stream["traceId"], "unknown");
  EXPECT_EQ(stream["name"], "m");  // no provider: the model alone
  EXPECT_FALSE(stream.contains("usage"));
  EXPECT_EQ(stream["metadata"], json::Value::parse(R"({"chunk_count": 9, "duration_ms": 5})"));

  EXPECT_EQ(events[2]["body"]["name"], "w");  // workflow_name before pipeline_name
}

TEST(LangfuseLayer, LevelFromStatusCode) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {"error", "ERROR"}, {"ERROR", "ERROR"}, {"eRRoR", "ERROR"},        {"errors", "DEFAULT"},
      {"ok", "DEFAULT"},  {"", "DEFAULT"},    {std::nullopt, "DEFAULT"},
  };
  for (const auto& [status, level] : cases) {
    Layer l;
    l.open(span(1, 0, "workflow.step", {{"otel.status_code", status}}));
    l.close(1);
    auto events = l.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["body"]["level"], level) << status.value_or("(absent)");
  }
}

TEST(LangfuseLayer, FieldValuesKeepTheirKinds) {
  using K = log::FieldKind;
  const std::tuple<K, std::string, json::Value> cases[] = {
      {K::UInt, "18446744073709551615", 18446744073709551615u},
      {K::Int, "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {K::Float, "2.5", 2.5},
      {K::Float, "nan", nullptr},
      {K::Float, "-inf", nullptr},
      {K::Bool, "true", true},
      {K::Text, "123", "123"},  // a name that looks like a number stays text
      {K::UInt, "12ms", "12ms"},
  };
  for (const auto& [kind, text, expected] : cases)
    EXPECT_EQ(langfuse_field_value({"f", text, kind}), expected) << text;
  EXPECT_EQ(langfuse_time_text(kStart), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(langfuse_time_text(Clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00.000Z");
}

TEST(LangfuseBatch, CompactSortedAndLeavesOutWhatCannotBeRead) {
  json::Value a = json::Value::object();
  a["type"] = "span-create";
  a["body"] = json::Value::parse(R"({"name": "tab\there \"q\" \u0001 é", "id": "x"})");
  json::Value bad = json::Value::object();
  bad["body"] = std::string("\xff\xfe");
  std::size_t left_out = 0;
  EXPECT_EQ(
      langfuse_batch_body({a, bad, a}, &left_out),
      R"({"batch":[{"body":{"id":"x","name":"tab\there \"q\" \u0001 é"},"type":"span-create"},)"
      R"({"body":{"id":"x","name":"tab\there \"q\" \u0001 é"},"type":"span-create"}]})");
  EXPECT_EQ(left_out, 1u);
  EXPECT_EQ(langfuse_batch_body({}), R"({"batch":[]})");
}

TEST(LangfuseQueue, FullQueueDropsTheOldestAndCountsThem) {
  LangfuseQueue queue(3, 100);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(queue.push(i));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(queue.take(10), (std::vector<json::Value>{3, 4, 5}));
  queue.close();
  EXPECT_FALSE(queue.push(6));
  EXPECT_EQ(queue.size(), 0u);
}

// ----------------------------------------------------------------------------------------------
// sending

/// The telemetry log lines written while it lives.
struct LogCapture : vornex::testing::ScopedLogCapture {
  LogCapture() : ScopedLogCapture("vornex_telemetry=debug") {}
};

json::Value numbered(int i) {
  json::Value e = json::Value::object();
  e["id"] = std::to_string(i);
  return e;
}

std::vector<std::string> ids_in(const RecordedRequest& r) {
  std::vector<std::string> ids;
  const json::Value body = json::Value::parse(r.body);
  for (const auto& e : body.at("batch")) ids.push_back(e.at("id").get<std::string>());
  return ids;
}

/// An exporter sending to `host`; the destructor drops the layer and waits for the dispatcher.
struct Exporter {
  LangfuseExporter exporter;
  explicit Exporter(LangfuseConfig config) : exporter(*build_langfuse_exporter(config)) {}
  ~Exporter() { finish(); }
  void finish() {
    if (!exporter.layer) return;
    exporter.layer.reset();
    EXPECT_TRUE(exporter.queue->flush(10s));  // returns once the dispatcher has ended
  }
  LangfuseQueue& queue() { return *exporter.queue; }
};

LangfuseConfig config_for(const HttpTestServer& server, std::uint64_t batch,
                          std::uint64_t interval_ms) {
  LangfuseConfig c;
  c.public_key = "pk-lf-1";
  c.secret_key = "sk-lf-2";
  c.host = server.url("");
  c.batch_size = batch;
  c.flush_interval_ms = interval_ms;
  return c;
}

TEST(LangfuseDispatcher, SendsFullBatchesInOrderWithBasicAuth) {
  HttpTestServer server;
  server.route("POST", "/api/public/ingestion",
               Reply::json(207, R"({"successes":[],"errors":[]})"));
  LogCapture logs;
  Exporter exporter(config_for(server, 2, 3'600'000));
  for (int i = 0; i < 5; ++i) exporter.queue().push(numbered(i));
  ASSERT_TRUE(server.wait_for_requests(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.request_count(), 2u);  // the fifth waits for a full batch or a tick
  EXPECT_TRUE(exporter.queue().flush(5s));
  exporter.finish();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/public/ingestion");
    EXPECT_EQ(r.header("authorization"), "Basic cGstbGYtMTpzay1sZi0y");  // pk-lf-1:sk-lf-2
    EXPECT_EQ(r.header("content-type"), "application/json");
    for (auto& id : ids_in(r)) ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(ids_in(requests[2]).size(), 1u);
  EXPECT_EQ(logs.lines("langfuse: flushed batch").size(), 3u);
  EXPECT_TRUE(logs.lines("sk-lf-2").empty());
}

TEST(LangfuseDispatcher, TicksSendWhatIsBufferedAndDroppingTheLayerSendsTheRest) {
  HttpTestServer server;
  server.route("POST", "/api/public/ingestion", Reply::json(200, "{}"));
  auto config = config_for(server, 100, 50);
  config.host = server.url("/");  // the host and the path are joined with exactly one "/"
  Exporter exporter(config);
  exporter.queue().push(numbered(1));
  ASSERT_TRUE(server.wait_for_requests(1));  // no flush asked for: the tick sent it
  EXPECT_EQ(server.requests()[0].target, "/api/public/ingestion");

  auto slow = config_for(server, 100, 3'600'000);
  server.route("POST", "/api/public/ingestion", Reply::json(200, "{}"));
  Exporter idle(slow);
  idle.queue().push(numbered(7));
  idle.queue().push(numbered(8));
  idle.finish();  // the layer is gone: what is queued goes out before the dispatcher ends
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ids_in(requests[1]), (std::vector<std::string>{"7", "8"}));
}

TEST(LangfuseDispatcher, NoKeysSendNoAuthorization) {
  HttpTestServer server;
  server.route("POST", "/api/public/ingestion", Reply::json(200, "{}"));
  auto config = config_for(server, 1, 3'600'000);
  config.public_key.clear();
  config.secret_key.clear();
  Exporter exporter(config);
  exporter.queue().push(numbered(1));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_FALSE(server.requests()[0].header("authorization"));
  EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
}

TEST(LangfuseDispatcher, FailedBatchesAreLoggedAndNotSentAgain) {
  HttpTestServer server;
  std::atomic<int> calls{0};
  server.route("POST", "/api/public/ingestion", [&](const RecordedRequest&) {
    return ++calls == 1 ? Reply::text(401, "bad keys \xff") : Reply::json(200, "{}");
  });
  LogCapture logs;
  Exporter exporter(config_for(server, 1, 3'600'000));
  exporter.queue().push(numbered(1));
  ASSERT_TRUE(server.wait_for_requests(1));
  exporter.queue().push(numbered(2));
  ASSERT_TRUE(server.wait_for_requests(2));
  exporter.finish();
  EXPECT_EQ(server.request_count(), 2u);
  auto warned = logs.lines("langfuse: ingestion request returned non-success status");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("status=401 Unauthorized"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("body=bad keys \xEF\xBF\xBD"), std::string::npos) << warned[0];

  // Nobody listens at all: one warning per batch, and the dispatcher goes on.
  HttpTestServer closed;
  auto config = config_for(closed, 1, 3'600'000);
  config.host = "http://127.0.0.1:1";
  Exporter unreachable(config);
  unreachable.queue().push(numbered(1));
  unreachable.queue().push(numbered(2));
  EXPECT_TRUE(unreachable.queue().flush(10s));
  unreachable.finish();
  EXPECT_EQ(logs.lines("langfuse: failed to send ingestion request").size(), 2u);
}

TEST(LangfuseDispatcher, StalledServerCostsBoundedMemory) {
  HttpTestServer server;
  Reply stall;
  stall.never_answer = true;
  server.route("POST", "/api/public/ingestion", stall);
  LogCapture logs;
  auto config = config_for(server, 5, 3'600'000);
  config.queue_capacity = 20;
  config.request_timeout = 300ms;
  Exporter exporter(config);
  for (int i = 0; i < 1000; ++i) {
    exporter.queue().push(numbered(i));
    EXPECT_LE(exporter.queue().size(), 20u);
  }
  EXPECT_GE(exporter.queue().dropped(), 1000u - 20u - 5u);  // at most one batch is in flight
  // The time-out frees the dispatcher: later batches are still tried, one after another.
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  EXPECT_FALSE(logs.lines("langfuse: failed to send ingestion request").empty());
  server.route("POST", "/api/public/ingestion", Reply::json(200, "{}"));
  exporter.queue().push(numbered(5000));
  EXPECT_TRUE(exporter.queue().flush(20s));
  exporter.finish();
  EXPECT_EQ(ids_in(server.requests().back()).back(), "5000");
  EXPECT_FALSE(logs.lines("the oldest events were dropped").empty());
}

TEST(LangfuseExporter, WarnsOnceAboutKeysInClearToARemoteHost) {
  LogCapture logs;
  // Keys in clear to a remote host warn; no keys at all is no credential and no warning.
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"http://192.0.2.10:3000", "pk", 1},   {"HTTP://langfuse.example", "pk", 1},
      {"http://127.0.0.1:3000", "pk", 0},    {"http://localhost:3000", "pk", 0},
      {"https://langfuse.example", "pk", 0}, {"http://192.0.2.10:3000", "", 0},
  };
  for (const auto& [host, key, warnings] : cases) {
    LangfuseConfig c;
    c.public_key = key;
    c.secret_key = key;
    c.host = host;
    const std::size_t before = logs.lines("without TLS").size();
    { Exporter e(c); }
    EXPECT_EQ(logs.lines("without TLS").size() - before, warnings) << host;
  }
}

}  // namespace
}  // namespace vornex::telemetry
