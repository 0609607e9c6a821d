// The rez queue client and compute jobs against a scripted queue on 127.0.0.1, polled every few
// milliseconds: status sequences, timing, the time-out text, HTTP failures, terminal states,
// cancellation and where the key goes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "providers/common/http_helpers.h"
#include "providers/rez/provider.h"
#include "support/http_server.h"
#include "support/run.h"

namespace vornex::providers::rez {
namespace {

using namespace std::chrono_literals;
using testing::run;
using vornex::testing::HttpTestServer;
using vornex::testing::RecordedRequest;
using vornex::testing::Reply;

// Runs the queue client's submit, poll, fetch and cancel calls against a local HTTP server, and
// checks the id, origin, merge and construction helpers directly. The HTTP tests register routes
// under /q, point a provider or a bare connection there, then compare the returned result and
// often the requests the server recorded. This interval paces both kinds of polling, and the
// timing test derives its lower bounds from it.
constexpr auto kInterval = 20ms;

// The base URL carries the /q prefix, so each route a test registers has to start with it too.
std::shared_ptr<RezProvider> provider_at(const HttpTestServer& server) {
  RezOptions o;
  o.api_key = "rk";
  o.base_url = server.url("/q");
  o.poll_interval = kInterval;
  return RezProvider::create(std::move(o)).value();
}

/// Scripts job `id` of `model`: status replies in order (the last repeats) and its output.
void script_job(HttpTestServer& server, const std::string& model, const std::string& id,
                std::vector<std::string> statuses, std::string output = R"({"ok":true})") {
  // The handler runs after this function has returned and may be copied, so the counter lives on
  // the heap and copies of the handler advance the same count.
  auto polls = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("POST", "/q/" + model, Reply::json(200, R"({"request_id":")" + id + R"("})"));
  server.route("GET", "/q/" + model + "/requests/" + id + "/status",
               [polls, statuses](const RecordedRequest&) {
                 std::size_t n = polls->fetch_add(1);
                 // The index stops at the last entry: with two statuses, polls 0, 1 and 2 get
                 // entries 0, 1 and 1. The list must not be empty, because size() - 1 would then
                 // wrap around and the index would be out of range.
                 return Reply::json(200, statuses[std::min(n, statuses.size() - 1)]);
               });
  server.route("GET", "/q/" + model + "/requests/" + id, Reply::json(200, std::move(output)));
}

std::string status(std::string text) {
  return R"({"status":")" + text + R"("})";
}

llm::Result<llm::ComputeResult> run_compute(RezProvider& p, llm::ComputeRequest request) {
  return run(p.run(std::move(request)));
}

TEST(RezQueue, StatusSequenceTimingAndMetadata) {
  HttpTestServer server;
  script_job(
      server, "m/a", "r1",
      {status("IN_QUEUE"), status("IN_PROGRESS"), status("IN_PROGRESS"), status("COMPLETED")},
      R"({"images":[]})");
  auto p = provider_at(server);
  auto result = run_compute(*p, {"m/a", json::Value{{"prompt", "x"}}, std::nullopt});
  ASSERT_TRUE(result) << result.error().message();
  const llm::RequestTiming& t = result->timing;
  ASSERT_TRUE(t.queue_ms && t.execution_ms && t.total_ms);
  // The client waits one interval before each poll, the first included. IN_PROGRESS first shows on
  // the second poll, so at least 2 x 20 ms count as queueing, and completion on the fourth gives a
  // total of at least 80 ms. Only lower bounds are checked, since a slow machine can add any
  // amount.
  EXPECT_GE(*t.queue_ms, 2 * kInterval.count());
  EXPECT_GE(*t.total_ms, 4 * kInterval.count());
  EXPECT_EQ(*t.execution_ms, *t.total_ms - *t.queue_ms);
  EXPECT_EQ(result->output, json::Value::parse(R"({"images":[]})"));
  // The scripted reply holds only a status, yet the metadata lists the other fields too, as nulls.
  EXPECT_EQ(result->metadata,
            json::Value::parse(R"({"error":null,"metrics":null,"queue_position":null,
                                                     "response_url":null,"status":"COMPLETED"})"));
  ASSERT_TRUE(result->job);
  EXPECT_EQ(result->job->id, "r1");
  EXPECT_EQ(result->job->provider, "rez");
  EXPECT_FALSE(result->cost);
  for (const RecordedRequest& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Key rk");
  EXPECT_EQ(server.requests().size(), 6u);  // submit, four polls, result
}

TEST(RezQueue, ExecutionTimeFromMetricsAndFirstPollCompletion) {
  struct Case {
    std::string reply;
    std::optional<std::uint64_t> execution_ms;
  };
  // The metric is in seconds and the result in milliseconds, so 1.25 becomes 1250. A negative
  // value is clamped to 0, and without metrics the time stays empty rather than being guessed from
  // the total.
  const Case cases[] = {
      {R"({"status":"COMPLETED","metrics":{"inference_time":1.25}})", 1250},
      {R"({"status":"COMPLETED","metrics":{"inference_time":-3}})", 0},
      {R"({"status":"COMPLETED"})", std::nullopt},
  };
  for (const Case& c : cases) {
    HttpTestServer server;
    script_job(server, "m/b", "r2", {c.reply});
    auto p = provider_at(server);
    auto result = run_compute(*p, {"m/b", json::Value::object(), std::nullopt});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->timing.execution_ms, c.execution_ms) << c.reply;
    // The job is complete on the first poll, so no change from queued to running was seen and
    // there is no queue time to report.
    EXPECT_FALSE(result->timing.queue_ms);
    EXPECT_TRUE(result->timing.total_ms);
  }
}

TEST(RezQueue, TimeOutTexts) {
  HttpTestServer server;
  Connection c{"rk", server.url("/q"), build_http_client()};
  // A limit of 0 iterations gives the time-out error without sending a request, which is why no
  // status was received. The elapsed milliseconds vary from run to run, so the text is checked
  // only before and after them.
  auto none = run(poll_until_complete(c, kInterval, "m/c", "r3", std::nullopt, std::nullopt, 0));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("rez error: poll timeout after 0 iterations ("));
  EXPECT_TRUE(none.error().message().ends_with(
      "ms), last seen status: <none received>, model: m/c, request_id: r3"));
  EXPECT_EQ(server.request_count(), 0u);

  // An unknown status does not end the wait: polling goes on up to the limit of 3, and the error
  // quotes the status as received.
  script_job(server, "m/c", "r3", {status("WEIRD")});
  auto weird = run(poll_until_complete(c, kInterval, "m/c", "r3", std::nullopt, std::nullopt, 3));
  ASSERT_FALSE(weird);
  EXPECT_NE(weird.error().message().find("poll timeout after 3 iterations"), std::string::npos);
  EXPECT_NE(weird.error().message().find("last seen status: WEIRD, model: m/c, request_id: r3"),
            std::string::npos);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(RezQueue, TerminalStatesEndTheWait) {
  struct Case {
    std::string reply;
    std::string error;
    std::string status;  // what `status` reports for the same reply
  };
  // An error field turns even COMPLETED into a failure. FAILED without an error field uses the
  // status word itself as the reason.
  const Case cases[] = {
      {R"({"status":"COMPLETED","error":"boom"})", "compute error: job failed: boom", "failed"},
      {R"({"status":"FAILED","error":"out of memory"})", "compute error: job failed: out of memory",
       "failed"},
      {R"({"status":"FAILED"})", "compute error: job failed: FAILED", "failed"},
      {R"({"status":"CANCELLED"})", "compute error: job cancelled", "cancelled"},
  };
  for (const Case& c : cases) {
    HttpTestServer server;
    script_job(server, "m/d", "r4", {status("IN_PROGRESS"), c.reply});
    auto p = provider_at(server);
    auto result = run_compute(*p, {"m/d", json::Value::object(), std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // The wait above used both scripted replies, so this third poll gets the last one again (index
    // min(2, 1) = 1). The same reply that makes run return an error is here a successful answer
    // that describes a failed or cancelled job.
    llm::JobHandle job{"r4", "rez", "m/d", serde::Timestamp::now()};
    auto s = run(p->status(job));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind_name(), c.status);
  }
}

TEST(RezQueue, HttpFailuresOfStatusAndResult) {
  struct Case {
    Reply reply;
    llm::ErrorKind kind;
  };
  Reply limited = Reply::json(429, "{}");
  limited.headers.emplace_back("Retry-After", "2");
  // The submission succeeds in each case, so the error comes from the status poll. A 200 whose
  // body is not JSON is a serialization error, not an HTTP one.
  const Case cases[] = {
      {Reply::json(401, R"({"detail":"no"})"), llm::ErrorKind::Auth},
      {limited, llm::ErrorKind::RateLimit},
      {Reply::json(500, R"({"detail":"down"})"), llm::ErrorKind::ProviderHttp},
      {Reply::json(200, "not json"), llm::ErrorKind::Serialization},
  };
  for (const Case& c : cases) {
    HttpTestServer server;
    server.route("POST", "/q/m/e", Reply::json(200, R"({"request_id":"r5"})"));
    server.route("GET", "/q/m/e/requests/r5/status", c.reply);
    auto p = provider_at(server);
    auto result = run_compute(*p, {"m/e", json::Value::object(), std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
    if (c.kind == llm::ErrorKind::RateLimit) {
      // The Retry-After header counts seconds, so "2" is reported as 2000 ms.
      EXPECT_EQ(llm::retry_after_ms(result.error()), 2000u);
    }
  }
  HttpTestServer server;
  script_job(server, "m/f", "r6", {status("COMPLETED")});
  // This registers the result path a second time, after script_job, and the test relies on the
  // later reply being the one served.
  server.route("GET", "/q/m/f/requests/r6", Reply::json(404, R"({"detail":"gone"})"));
  // The temporary provider lives until the end of this full expression, which covers the whole
  // blocking call.
  auto result = run_compute(*provider_at(server), {"m/f", json::Value::object(), std::nullopt});
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().provider_http(), nullptr);
  // The endpoint shows which of the three calls failed: it is the result URL, without the /status
  // ending.
  EXPECT_EQ(result.error().provider_http()->endpoint, server.url("/q/m/f/requests/r6"));
}

TEST(RezQueue, Cancel) {
  struct Case {
    unsigned status;
    bool ok;
  };
  // A 400 answer to a cancel counts as done, just like 200, while 404 and 401 are passed on as
  // errors.
  for (const Case c : {Case{200, true}, Case{400, true}, Case{404, false}, Case{401, false}}) {
    HttpTestServer server;
    server.route("PUT", "/q/m/g/requests/r7/cancel", Reply::json(c.status, "{}"));
    auto p = provider_at(server);
    auto done = run(p->cancel({"r7", "rez", "m/g", serde::Timestamp::now()}));
    EXPECT_EQ(done.has_value(), c.ok) << c.status;
    if (!c.ok) {
      ASSERT_NE(done.error().provider_http(), nullptr);
      EXPECT_EQ(done.error().provider_http()->endpoint, server.url("/q/m/g/requests/r7/cancel"));
    }
    EXPECT_EQ(server.requests().at(0).method, "PUT");
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Key rk");
  }
}

TEST(RezQueue, SubmissionUrlsAndChecks) {
  HttpTestServer server;
  server.route("POST", "/q/m/h", Reply::json(200, R"({"request_id":"r8"})"));
  auto p = provider_at(server);
  auto job = run(p->submit({"m/h", json::Value{{"a", 1}}, "https://hook.example/x?y=1 2"}));
  ASSERT_TRUE(job);
  // The webhook travels as one query value, so its own ':', '/', '?' and '=' are escaped, and the
  // space becomes %20, not '+'.
  EXPECT_EQ(server.requests().at(0).query,
            "rez_webhook=https%3A%2F%2Fhook.example%2Fx%3Fy%3D1%202");
  // The body is the bare input; the webhook is not mixed into it.
  EXPECT_EQ(server.requests().at(0).body, R"({"a":1})");
  EXPECT_EQ(server.requests().at(0).header("content-type"), "application/json");

  // The model name becomes part of the URL path. '..' could leave the base path, '?' and '#' would
  // end the path early, and spaces or control characters do not belong in a URL.
  for (std::string bad : {"../x", "m?x", "m#x", "m x", "m\x01"}) {
    auto refused = run(p->submit({bad, json::Value::object(), std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), llm::ErrorKind::Validation) << bad;
  }
  // Calls on an existing job check the request id in the same way, as it too becomes part of the
  // path.
  auto odd_id = run(p->status({"../r", "rez", "m/h", serde::Timestamp::now()}));
  ASSERT_FALSE(odd_id);
  EXPECT_EQ(odd_id.error().kind(), llm::ErrorKind::Validation);
  EXPECT_EQ(server.request_count(), 1u);  // nothing refused was sent
}

TEST(RezQueue, RequestIdsAndOrigins) {
  struct IdCase {
    const char* id;
    bool ok;
  };
  // Dots are fine inside an id, but ".." alone is refused, and so is '%', since "a%2f" would
  // decode to a slash.
  for (IdCase c : {IdCase{"abc-123_X.y", true}, IdCase{"", false}, IdCase{"..", false},
                   IdCase{"a/b", false}, IdCase{"a%2f", false}, IdCase{"a b", false}}) {
    EXPECT_EQ(valid_request_id(c.id), c.ok) << c.id;
  }
  // The base URL names port 443, the https default, so it has to match URLs that leave the port
  // out. No request is sent, so the client can be null.
  Connection c{"k", "https://queue.example:443/root", nullptr};
  struct OriginCase {
    std::optional<std::string> given;
    std::string want;
  };
  const OriginCase cases[] = {
      {"https://queue.example/root/m/requests/1/status",
       "https://queue.example/root/m/requests/1/status"},
      {"HTTPS://QUEUE.example:443/x", "HTTPS://QUEUE.example:443/x"},
      {"http://queue.example/x", "built"},
      {"https://queue.example:8443/x", "built"},
      {"https://evil.example/x", "built"},
      {"https://queue.example@evil.example/x", "built"},
      {"/relative", "built"},
      {std::nullopt, "built"},
  };
  for (const OriginCase& oc : cases) EXPECT_EQ(same_origin_or(c, oc.given, "built"), oc.want);
}

TEST(RezQueue, MergeParameters) {
  json::Value input = json::Value::parse(R"({"image_size":{"width":1},"prompt":"p"})");
  // The merge is shallow and the parameters win: "square" replaces the whole image_size object,
  // and its width is not kept.
  merge_parameters(input, json::Value::parse(R"({"image_size":"square","seed":7})"));
  EXPECT_EQ(input, json::Value::parse(R"({"image_size":"square","prompt":"p","seed":7})"));
  // Parameters that are not an object are ignored and leave the input as it was.
  for (const char* other : {"null", "[1]", "3"}) {
    json::Value unchanged = json::Value::parse(R"({"prompt":"p"})");
    merge_parameters(unchanged, json::Value::parse(other));
    EXPECT_EQ(unchanged, json::Value::parse(R"({"prompt":"p"})"));
  }
}

TEST(RezProvider, ConstructionDefaults) {
  ::unsetenv("REZ_KEY");
  // This depends on REZ_KEY having just been removed, or a key in the developer's environment
  // could make creation succeed. The variable stays unset for later tests in the same process.
  auto missing = RezProvider::create({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "authentication failed: no API key for rez: set the REZ_KEY environment variable or "
            "pass api_key in options");
  RezOptions o;
  o.api_key = "k";
  auto p = RezProvider::create(o).value();
  EXPECT_EQ(p->model_id(), "anthropic/claude-sonnet-4.5");
  EXPECT_EQ(p->endpoint().kind, LlmEndpointKind::OpenAiChat);
  EXPECT_EQ(p->transport().kind, LlmTransport::Kind::Sync);
  EXPECT_EQ(p->connection().base_url, kDefaultQueueUrl);
  EXPECT_FALSE(p->retry_config());
  // No endpoint has been chosen yet, so the enterprise flag alone moves the default to AnyLlm, and
  // the transport changes to Queue with it.
  o.enterprise = true;
  auto promoted = RezProvider::create(o).value();
  EXPECT_EQ(promoted->endpoint().kind, LlmEndpointKind::AnyLlm);
  EXPECT_TRUE(promoted->endpoint().enterprise);
  EXPECT_EQ(promoted->transport().kind, LlmTransport::Kind::Queue);
  // The enterprise flag is still set here, but an explicit endpoint wins over it, and the
  // transport is Sync again.
  o.endpoint = LlmEndpointKind::OpenAiChat;
  EXPECT_EQ(RezProvider::create(o).value()->transport().kind, LlmTransport::Kind::Sync);
  // Deriving a provider with other retry settings keeps the same HTTP client.
  EXPECT_EQ(p->http_client(), p->with_retry_config({})->http_client());
}

}  // namespace
}  // namespace vornex::providers::rez
