// The Gemini provider against scripted generateContent and streamGenerateContent endpoints on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pricing/registry.h"
#include "providers/gemini/provider.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/run.h"

namespace vornex::providers {
namespace {

using vornex::testing::HttpTestServer;
using vornex::testing::Reply;
using namespace testing;

// Each test gets a fresh fixture, so the server starts with no routes and no recorded requests,
// and requests().at(0) is the first request of that test. Tests script a reply with route(), run
// complete or stream_all on a provider whose base URL points at this server, then check both the
// mapped answer and what was sent.
class GeminiProviderTest : public ::testing::Test {
 protected:
  // Builds a new provider on every call, while the server stays the same for the whole test. The
  // base URL carries the /v1beta prefix, so every scripted path must start with it too.
  std::shared_ptr<GeminiProvider> provider(std::optional<std::string> key = "g-key",
                                           std::optional<std::string> model = "gemini-test") {
    auto p = GeminiProvider::create({key, model, server.url("/v1beta")});
    EXPECT_TRUE(p);
    return *p;
  }
  HttpTestServer server;
};

// Covers one full round trip. The answer mixes a thought, two text parts and a function call, so
// the mapping has to sort the parts by kind, and the recorded request is then compared down to its
// exact body.
TEST_F(GeminiProviderTest, CompleteSendsTheKeyInAHeaderAndMapsTheAnswer) {
  server.route("POST", "/v1beta/models/gemini-test:generateContent", Reply::json(200, R"({
    "candidates":[{"content":{"role":"model","parts":[
        {"text":"Think first.","thought":true,"thoughtSignature":"c2ln"},
        {"text":"The answer"},{"text":" is 4."},
        {"functionCall":{"name":"calc","args":{"x":2}}}]},
      "finishReason":"STOP",
      "groundingMetadata":{"webSearchQueries":["two plus two"],
        "groundingChunks":[{"web":{"uri":"https://math.example/add","title":"Adding"}}]}}],
    "usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":6,"totalTokenCount":20},
    "modelVersion":"gemini-test-001"})"));
  auto r = complete(*provider(), llm::CompletionRequest({user("2+2?")}));
  ASSERT_TRUE(r) << r.error().message();
  // Visible text parts are joined with nothing between them, so the space has to come from the
  // second part. The thought part must stay out of content.
  EXPECT_EQ(r->content, "The answer is 4.");
  EXPECT_EQ(r->reasoning, (llm::ReasoningTrace{"Think first.", "c2ln", false, {}}));
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The answer gives the call no id, so one is made from its position in the parts array.
  // Positions count from 0 over thoughts and texts too: thought 0, two texts 1 and 2, call 3.
  EXPECT_EQ(r->tool_calls[0].id, "gemini_call_3");
  EXPECT_EQ(r->finish_reason, "STOP");
  EXPECT_EQ(r->model, "gemini-test-001");
  ASSERT_EQ(r->citations.size(), 1u);
  EXPECT_EQ(r->citations[0].metadata["web_search_queries"][0], "two plus two");
  // The total is copied, not summed: 8 + 6 would give 14, but the answer says 20.
  EXPECT_EQ(r->usage, (llm::TokenUsage{8, 6, 20, 0, 0, 0, 0}));

  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-test:generateContent");
  // The query must stay empty for a plain completion; the key travels in the x-goog-api-key header
  // checked next.
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.header("x-goog-api-key"), "g-key");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // An exact text match, so it also shows that no model, settings or tools members are written
  // when the request sets none.
  EXPECT_EQ(sent.body, R"({"contents":[{"parts":[{"text":"2+2?"}],"role":"user"}]})");
}

TEST_F(GeminiProviderTest, CostIsLookedUpUnderTheAnswersModel) {
  // The price is registered under the name the answer reports as modelVersion, not under
  // gemini-test, which the request goes to. A lookup by the requested name would not find this
  // entry.
  pricing::register_model_pricing("gemini-vornex-priced", {1, 4, std::nullopt, std::nullopt});
  server.route("POST", "/v1beta/models/gemini-test:generateContent",
               Reply::json(200, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],
    "usageMetadata":{"promptTokenCount":1000,"candidatesTokenCount":500},
    "modelVersion":"gemini-vornex-priced"})"));
  auto r = complete(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->cost);
  // Prices are per million tokens: 1000 prompt tokens at 1 give 0.001 and 500 completion tokens at
  // 4 give 0.002, so the cost is 0.003. The cost needs only these two counts, not the total.
  EXPECT_DOUBLE_EQ(*r->cost, 1000 * 1.0 / 1e6 + 500 * 4.0 / 1e6);
  EXPECT_EQ(r->usage->total_tokens, 0u);  // as reported: the answer gave no total
}

TEST_F(GeminiProviderTest, TheRequestsModelChoosesTheUrl) {
  // Only the other-model path is scripted, so the completion can succeed only if the request's
  // model replaces the provider's gemini-test in the URL.
  server.route("POST", "/v1beta/models/other-model:generateContent",
               Reply::json(200, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"));
  llm::CompletionRequest request({user("x")});
  request.model = "other-model";
  auto r = complete(*provider(), request);
  ASSERT_TRUE(r) << r.error().message();
  // The answer has no modelVersion, and the response then falls back to the fixed name "gemini",
  // not to the model that was requested.
  EXPECT_EQ(r->model, "gemini");
  EXPECT_EQ(server.requests().at(0).body.find("other-model"), std::string::npos);
}

// The model id becomes part of the URL path, so ids that would change the URL's shape are refused:
// one climbs out of models/, one opens a query string, one holds a space. The empty id is refused
// as well and does not fall back to the provider's default model.
TEST_F(GeminiProviderTest, ABadModelIdIsRefusedBeforeAnyRequest) {
  for (const char* model : {"../files/x", "m?key=1", "a b", ""}) {
    llm::CompletionRequest request({user("x")});
    request.model = model;
    auto r = complete(*provider(), request);
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().kind(), llm::ErrorKind::Validation) << model;
    auto s = stream_all(*provider(), request);
    ASSERT_FALSE(s) << model;
    EXPECT_EQ(s.error().kind(), llm::ErrorKind::Validation) << model;
  }
  // Checked once after the loop: neither complete nor stream_all may have contacted the server for
  // any of the ids.
  EXPECT_EQ(server.request_count(), 0u);
}

// Maps HTTP statuses and unusable 200 bodies to error kinds and exact messages. The body's own
// text is dropped for 401 and 403, quoted whole for 404, and reduced to error.message for 500. A
// 200 can still fail when its body has no candidate or is not JSON.
TEST_F(GeminiProviderTest, FailureStatuses) {
  const std::string path = "/v1beta/models/gemini-test:generateContent";
  Reply limited = Reply::json(429, R"({"error":{"code":429,"message":"Resource exhausted"}})");
  // The header value is in seconds and the error reports milliseconds, so 7 becomes 7000ms.
  limited.headers.emplace_back("Retry-After", "7");
  struct Case {
    Reply reply;
    llm::ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {Reply::json(401, "{}"), llm::ErrorKind::Auth,
       "authentication failed: authentication failed"},
      {Reply::json(403, R"({"error":{"message":"API key not valid"}})"), llm::ErrorKind::Auth,
       "authentication failed: authentication failed"},
      {Reply::json(404, R"({"error":{"message":"models/x is not found"}})"),
       llm::ErrorKind::Completion,
       R"(completion error: model not found: {"error":{"message":"models/x is not found"}})"},
      {limited, llm::ErrorKind::RateLimit, "rate limited: retry after 7000ms"},
      {Reply::json(500, R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})"),
       llm::ErrorKind::ProviderHttp, "gemini HTTP 500 at " + server.url(path) + ": Internal error"},
      {Reply::json(200, "{}"), llm::ErrorKind::Completion,
       "completion error: invalid response: no candidates in response"},
      {Reply::json(200, R"({"candidates":[]})"), llm::ErrorKind::Completion,
       "completion error: invalid response: empty candidates array"},
      {Reply::text(200, "<html>"), llm::ErrorKind::Completion,
       "completion error: invalid response: serialization error: expected value at line 1 column "
       "1"},
  };
  for (const auto& c : cases) {
    // Every case scripts the same path again, so the newest route has to replace the one before
    // it; otherwise each later case would see the 401 reply.
    server.route("POST", path, c.reply);
    auto r = complete(*provider(), llm::CompletionRequest({user("x")}));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(GeminiProviderTest, StreamWithAltSse) {
  // CRLF framing, a comment, "ü" (C3 BC) split between network chunks, and a usage-only event.
  server.route(
      "POST", "/v1beta/models/gemini-test:streamGenerateContent",
      sse({": hello\r\n\r\ndata: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":"
           "[{\"text\":\"plan\",\"thought\":true},{\"text\":\"Gr\"},{\"text\":\"\xC3",
           "\xBC\xC3\x9F\"}]}}]}\r\n\r\n",
           "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":"
           "{\"name\":\"f\",\"args\":{}}},{\"functionCall\":{\"name\":\"g\",\"args\":{\"k\":1}}}]},"
           "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":3}}\r\n\r\n",
           "data: {\"usageMetadata\":{\"promptTokenCount\":3,\"totalTokenCount\":9}}\r\n\r\n"}));
  auto items = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(items) << items.error().message();
  // Three data events give two described items, since the usage-only event adds none. Within the
  // first item the text comes before the reasoning, although the thought part arrived first. The
  // tool ids start at 0 even though the earlier event already held three parts.
  EXPECT_EQ(describe_all(*items),
            (std::vector<std::string>{
                "text:Gr\xC3\xBC\xC3\x9F;reasoning:plan;",
                "tool:gemini_call_0,f,{};tool:gemini_call_1,g,{\"k\":1};finish:STOP;"}));
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.path, "/v1beta/models/gemini-test:streamGenerateContent");
  // The alt=sse parameter belongs to the streaming URL alone. The route above was registered
  // without it, so the server matches on the path only.
  EXPECT_EQ(sent.query, "alt=sse");
  EXPECT_EQ(sent.header("x-goog-api-key"), "g-key");
}

// Problems after the stream has opened arrive as items, so stream_all itself succeeds. A broken
// event yields one error item and reading goes on, which is why "b" still follows it. Reaching the
// end with no finishReason adds a last error, so a cut-off answer can't pass for a complete one.
TEST_F(GeminiProviderTest, StreamThatStopsWithoutAFinishReasonEndsWithAnError) {
  server.route("POST", "/v1beta/models/gemini-test:streamGenerateContent",
               sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\n",
                    "data: {broken\n\n",
                    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]}}]}\n\n"}));
  auto items = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(
      describe_all(*items),
      (std::vector<std::string>{
          "text:a;",
          "error:completion error: stream error: failed to parse Gemini SSE chunk: key must "
          "be a string at line 1 column 2",
          "text:b;", "error:completion error: stream error: stream ended before a finish reason"}));
}

TEST_F(GeminiProviderTest, StreamFailureStatuses) {
  const std::string path = "/v1beta/models/gemini-test:streamGenerateContent";
  server.route("POST", path, Reply::text(404, "body not read"));
  auto r = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(r);
  // Unlike the plain completion, a streaming 404 uses a fixed message and leaves the body out.
  EXPECT_EQ(r.error().message(), "completion error: model not found: model not found");

  server.route("POST", path, Reply::json(503, R"({"error":{"message":"overloaded"}})"));
  r = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(r);
  // Checked before the next line dereferences it: provider_http() yields details only for an error
  // of that kind.
  ASSERT_TRUE(r.error().provider_http());
  EXPECT_EQ(r.error().provider_http()->endpoint, server.url(path));  // without "?alt=sse"
  EXPECT_TRUE(llm::is_retryable(r.error()));
}

// Works on the process environment, so the variable is cleared first in case the machine running
// the tests has it set.
TEST_F(GeminiProviderTest, Construction) {
  ::unsetenv("GEMINI_API_KEY");
  auto missing = GeminiProvider::create({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "authentication failed: no API key for gemini: set the GEMINI_API_KEY environment "
            "variable or pass api_key in options");
  ::setenv("GEMINI_API_KEY", "env", 1);
  auto p = GeminiProvider::create({});
  // Created while the variable still holds "env", so a fallback to the environment would show up
  // as a header in the request sent below.
  auto empty_key = GeminiProvider::create({"", std::nullopt, server.url("/v1beta")});
  ::unsetenv("GEMINI_API_KEY");
  // The assertions wait until the variable is cleared again, because a failing ASSERT returns at
  // once and would leave the key set for later tests.
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->model_id(), "gemini-2.5-flash");
  EXPECT_EQ((*p)->base_url(), "https://generativelanguage.googleapis.com/v1beta");

  // An empty key means no key: no header, and the environment is not consulted.
  ASSERT_TRUE(empty_key);
  server.route("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
               Reply::json(200, R"({"candidates":[{}]})"));
  // An empty candidate object is enough for success, so this call checks the headers without
  // depending on any answer content.
  auto r = complete(**empty_key, llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(server.requests().at(0).header("x-goog-api-key"));
}

}  // namespace
}  // namespace vornex::providers
