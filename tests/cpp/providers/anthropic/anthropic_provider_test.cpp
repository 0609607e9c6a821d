// The Anthropic provider against a scripted Messages endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pricing/registry.h"
#include "providers/anthropic/provider.h"
#include "providers/common/http_helpers.h"
#include "serde/serde.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace vornex::providers {
namespace {

using vornex::testing::HttpTestServer;
using vornex::testing::Reply;
using namespace testing;

// GoogleTest builds a new fixture for each test, so every test has its own server, and routes and
// recorded requests do not carry over from one to the next.
class AnthropicProviderTest : public ::testing::Test {
 protected:
  // Leaving the model out selects the provider's default. The base URL ends in /v1 and the
  // provider adds /messages, which is why the routes are set on /v1/messages. A std::nullopt key
  // would make create look at the environment; the default argument avoids that.
  std::shared_ptr<AnthropicProvider> provider(std::optional<std::string> key = "sk-test") {
    auto p = AnthropicProvider::create({key, std::nullopt, server.url("/v1")});
    EXPECT_TRUE(p);
    return *p;
  }
  HttpTestServer server;
};

// One answer holds all the block kinds at once, to show how they are sorted: the two text blocks
// are joined with nothing between them, the thinking goes to reasoning, and the tool_use block
// becomes a tool call.
TEST_F(AnthropicProviderTest, CompleteSendsTheMessagesRequestAndMapsTheAnswer) {
  server.route("POST", "/v1/messages", Reply::json(200, R"({
    "id":"msg_1","type":"message","role":"assistant","model":"claude-answered",
    "content":[{"type":"thinking","thinking":"hmm","signature":"sig"},
               {"type":"text","text":"Hi "},{"type":"text","text":"there"},
               {"type":"tool_use","id":"toolu_1","name":"f","input":{"a":[1]}}],
    "stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":7}})"));
  llm::CompletionRequest request({user("Hello")});
  request.max_tokens = 100;
  auto r = complete(*provider(), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "Hi there");
  EXPECT_EQ(r->model, "claude-answered");
  EXPECT_EQ(r->finish_reason, "tool_use");
  // The thinking text and its signature are kept out of content, which holds only the text blocks.
  EXPECT_EQ(r->reasoning, (llm::ReasoningTrace{"hmm", "sig", false, {}}));
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].arguments, (json::Value{{"a", json::Value::array({1})}}));
  // The reply has no total; 12 input and 7 output tokens give the 19. The remaining counts are
  // absent from the reply and come out as 0.
  EXPECT_EQ(r->usage, (llm::TokenUsage{12, 7, 19, 0, 0, 0, 0}));

  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "sk-test");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("anthropic-beta"));
  // Compared as text, so the key order counts too: keys are written in alphabetical order. The
  // request names no model, so the provider's default is sent, and a lone text goes out as a plain
  // string, not as a list of blocks.
  EXPECT_EQ(sent.body, R"({"max_tokens":100,"messages":[{"content":"Hello","role":"user"}],)"
                       R"("model":"claude-sonnet-4-5-20250929","stream":false})");
}

TEST_F(AnthropicProviderTest, CostFromThePricingRegistry) {
  // Prices are per million tokens: 10 input tokens at 3 give 30/1000000 and 5 output tokens at 15
  // give 75/1000000. The lookup uses the model named in the answer, since the request names none.
  pricing::register_model_pricing("claude-vornex-priced", {3, 15, std::nullopt, std::nullopt});
  server.route("POST", "/v1/messages", Reply::json(200, R"({"model":"claude-vornex-priced",
    "content":[{"type":"text","text":"x"}],"usage":{"input_tokens":10,"output_tokens":5}})"));
  auto r = complete(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->cost);
  EXPECT_EQ(*r->cost, 30.0 / 1000000 + 75.0 / 1000000);
  // An exact comparison of doubles: it pins the rounded sum of the two parts, not just a value
  // near 0.000105.
  EXPECT_EQ(*r->cost, 0.00010499999999999999);

  // An unknown model, or an answer without usage, has no cost.
  server.route("POST", "/v1/messages", Reply::json(200, R"({"model":"claude-vornex-unpriced",
    "content":[],"usage":{"input_tokens":10,"output_tokens":5}})"));
  // Setting the same method and path again replaces the earlier reply, so one server can serve
  // several answers in turn.
  r = complete(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->cost);
  server.route("POST", "/v1/messages",
               Reply::json(200, R"({"model":"claude-vornex-priced","content":[]})"));
  r = complete(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->usage);
  EXPECT_FALSE(r->cost);
}

// Covers both paths through the provider: a complete call leaves a span with token counts and a
// finish reason, and a stream leaves one of its own. The captured spans pile up, so the second is
// read at index 1.
TEST_F(AnthropicProviderTest, SpansAndTheDebugEvent) {
  server.route("POST", "/v1/messages", Reply::json(200, R"({"model":"claude-answered","content":[],
    "stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})"));
  testing::LogCapture log(log::Level::Debug);
  llm::CompletionRequest request({user("x")});
  request.model = "claude-asked";
  ASSERT_TRUE(complete(*provider(), request));
  auto spans = log.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "llm.complete");
  EXPECT_EQ(spans[0].field("provider"), "anthropic");
  // The span names the model that was asked for, although the answer calls itself claude-answered.
  EXPECT_EQ(spans[0].field("model"), "claude-asked");
  EXPECT_EQ(spans[0].field("prompt_tokens"), "3");
  EXPECT_EQ(spans[0].field("completion_tokens"), "4");
  // Worked out as 3 + 4; the reply gives only the two parts.
  EXPECT_EQ(spans[0].field("total_tokens"), "7");
  EXPECT_EQ(spans[0].field("finish_reason"), "end_turn");
  // The time differs from run to run, so only the presence of the field is checked.
  EXPECT_TRUE(spans[0].field("duration_ms"));
  EXPECT_EQ(log.count("Anthropic completion request model=\"claude-asked\""), 1u);

  // A lone message_stop is the shortest stream that ends normally; without it the stream would
  // close with an error item.
  server.route("POST", "/v1/messages", sse({"data: {\"type\":\"message_stop\"}\n\n"}));
  ASSERT_TRUE(stream_all(*provider(), request));
  spans = log.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].name, "llm.stream");
  EXPECT_EQ(spans[1].field("model"), "claude-asked");
  EXPECT_TRUE(spans[1].field("duration_ms"));
  EXPECT_FALSE(spans[1].field("chunk_count"));
  EXPECT_EQ(log.count("Anthropic streaming request"), 1u);
}

// An empty key is a given value, unlike std::nullopt, so the environment must not stand in for it.
// The variable is set to a real-looking value to show that: if it were consulted, x-api-key would
// carry from-env.
TEST_F(AnthropicProviderTest, AnEmptyKeySendsNoKeyHeader) {
  server.route("POST", "/v1/messages", Reply::json(200, R"({"model":"m","content":[]})"));
  ::setenv("ANTHROPIC_API_KEY", "from-env", 1);
  auto r = complete(*provider(""), llm::CompletionRequest({user("x")}));
  ::unsetenv("ANTHROPIC_API_KEY");
  // Checked only after the variable is unset, because a failing ASSERT returns at once and would
  // leave it set for the tests that follow in this process.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(server.requests().at(0).header("x-api-key"));
}

// Each case pairs a scripted reply with the error kind and the exact message it must become. The
// last one has status 200: a body that cannot be read as an answer is a completion error, not an
// HTTP one.
TEST_F(AnthropicProviderTest, FailureStatuses) {
  struct Case {
    Reply reply;
    llm::ErrorKind kind;
    std::string message;
  };
  Reply limited = Reply::json(
      429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  // The header counts in seconds and the error in milliseconds, so 2 becomes 2000ms.
  limited.headers.emplace_back("retry-after", "2");
  Reply failed =
      Reply::json(500, R"({"type":"error","error":{"type":"api_error","message":"boom"}})");
  // The request id is taken from the response headers and put at the end of the message, after the
  // text found in the body's error object.
  failed.headers.emplace_back("request-id", "req_9");
  const Case cases[] = {
      {Reply::json(
           401,
           R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       llm::ErrorKind::Auth, "authentication failed: authentication failed"},
      {Reply::json(403, "{}"), llm::ErrorKind::Auth,
       "authentication failed: authentication failed"},
      {Reply::text(404, "no such model"), llm::ErrorKind::Completion,
       "completion error: model not found: no such model"},
      {limited, llm::ErrorKind::RateLimit, "rate limited: retry after 2000ms"},
      {failed, llm::ErrorKind::ProviderHttp,
       "anthropic HTTP 500 at " + server.url("/v1/messages") + ": boom (request-id=req_9)"},
      {Reply::json(200, R"({"model":"m","content":[{"type":"image"}]})"),
       llm::ErrorKind::Completion,
       "completion error: invalid response: serialization error: unknown variant `image`, expected "
       "one of `text`, `tool_use`, `thinking`, `redacted_thinking` at line 1 column 39"},
  };
  // The 401 and 403 cases expect the same fixed message, so the server's own wording is not passed
  // on for them, while the 404 case quotes the body. Column 39 in the last case is the closing
  // quote of "image", where the unknown variant has been read in full.
  for (const auto& c : cases) {
    server.route("POST", "/v1/messages", c.reply);
    auto r = complete(*provider(), llm::CompletionRequest({user("x")}));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Each string given to sse is one network chunk, and chunk borders do not follow event borders.
// The parser has to buffer bytes until an event is complete, and accept both CRLF and LF line
// ends, since the later events switch to LF.
TEST_F(AnthropicProviderTest, StreamNamedEventsWithToolInputAndSplitCharacters) {
  // CRLF framing, an event split over two network chunks, and "é" (C3 A9) split between chunks.
  server.route(
      "POST", "/v1/messages",
      sse({"event: message_start\r\ndata: "
           "{\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\","
           "\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\r\n\r\n",
           "event: content_block_start\r\ndata: {\"type\":\"content_block_start\",\"index\":0,"
           "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\r\n\r\n: keep-alive "
           "comment\r\n\r\n",
           "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\xC3",
           "\xA9\"}}\r\n\r\nevent: ping\r\ndata: {\"type\": \"ping\"}\r\n\r\n",
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
           "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"get\",\"input\":"
           "{}}}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
           "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"city\\\": \"}}\n\n",
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,"
           "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"Paris\\\"}\"}}\n\n"
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
           "\"tool_use\"},\"usage\":{\"output_tokens\":20}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  llm::CompletionRequest request({user("Weather?")});
  request.model = "claude-x";
  auto items = stream_all(*provider(), request);
  ASSERT_TRUE(items) << items.error().message();
  // The start event, the empty opening text, the comment and the ping yield no item. The two
  // halves of "é" arrive joined in one text. The input fragments {"city": and "Paris"} are put
  // together before parsing, so one tool item comes out, printed without the space.
  EXPECT_EQ(describe_all(*items),
            (std::vector<std::string>{"text:caf\xC3\xA9;", "tool:toolu_1,get,{\"city\":\"Paris\"};",
                                      "finish:tool_use;"}));
  const auto sent = server.requests().at(0);
  // Only the two fields that matter for streaming are checked, so the body is parsed instead of
  // compared as text.
  auto body = serde::parse_json_text(sent.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["stream"], true);
  EXPECT_EQ((*body)["model"], "claude-x");
}

// An error event is passed on as an item and does not end the stream, so text b still follows it.
// The connection then closes without message_stop, which adds a second error item; otherwise a
// cut-off answer would look complete. The outer result stays a success because the response itself
// was accepted.
TEST_F(AnthropicProviderTest, StreamErrorEventThenMoreEventsAndAnAbnormalEnd) {
  server.route(
      "POST", "/v1/messages",
      sse({"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n",
           "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
           "\"message\":\"Overloaded\"}}\n\n",
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n\n"}));
  auto items = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(describe_all(*items),
            (std::vector<std::string>{
                "text:a;", "error:completion error: stream error: Overloaded", "text:b;",
                "error:completion error: stream error: stream ended before message_stop"}));
}

// Tool input has to be held in memory until its block ends, so a server that never ends one could
// make it grow without bound. Two endless cases reach the limit in different ways, and a third
// shows that a large but finite input still passes.
TEST_F(AnthropicProviderTest, OpenToolUsesAreCappedWithAnErrorItem) {
  auto start = [](int index) {
    return "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" +
           std::to_string(index) +
           ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"get\","
           "\"input\":{}}}\n\n";
  };
  auto delta = [](int index, const std::string& json) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" +
           std::to_string(index) + ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
           json + "\"}}\n\n";
  };
  // Spaces need no escaping inside partial_json and are plain whitespace to the JSON parser, so
  // the input can be made as long as needed without changing its value.
  const std::string piece(64 << 10, ' ');
  std::vector<std::string> endless_input{start(0)};
  // One pass is 16 pieces of 64 KiB, or 1 MiB, far below the limit of 16777216 bytes (16 MiB). The
  // case therefore depends on the endless reply sending more than one pass.
  for (int i = 0; i < 16; ++i) endless_input.push_back(delta(0, piece));
  // 4 MiB of input, then the block and the message end: the call arrives whole.
  std::vector<std::string> under_cap{start(1), delta(1, "[")};
  // 64 pieces of 64 KiB make the 4 MiB, a quarter of the limit. With the brackets around them they
  // parse to an empty array.
  for (int i = 0; i < 64; ++i) under_cap.push_back(delta(1, piece));
  under_cap.push_back(delta(1, "]"));
  under_cap.push_back(
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool endless;
  };
  const Case cases[] = {
      {"endless input", endless_input, true},
      {"endless starts",
       {[&] {
         std::string many;
         // These starts carry no input at all and reuse one index, so the limit can only be
         // reached if the starts themselves are counted, even when a new one takes the place of
         // the last.
         for (int i = 0; i < 256; ++i) many += start(7);
         return many;
       }()},
       true},
      {"under the cap", under_cap, false},
  };
  for (const Case& c : cases) {
    Reply reply = sse(c.chunks);
    reply.endless = c.endless;
    // The short pause paces the endless replies; the finite one is sent without delay.
    reply.chunk_delay = std::chrono::milliseconds(c.endless ? 2 : 0);
    server.route("POST", "/v1/messages", reply);
    auto items =
        stream_all(*provider(), llm::CompletionRequest({user("x")}), std::chrono::seconds(10));
    ASSERT_TRUE(items) << c.name << ": " << items.error().message();
    if (!c.endless) {
      // This stream has no message_delta and so no stop reason; the finish item then falls back to
      // end_turn.
      EXPECT_EQ(describe_all(*items),
                (std::vector<std::string>{"tool:toolu_1,get,[];", "finish:end_turn;"}))
          << c.name;
      continue;
    }
    // Unlike an error event from the service, passing the limit ends the stream: nothing follows
    // the error, not even the item about a missing message_stop.
    EXPECT_EQ(describe_all(*items),
              (std::vector<std::string>{"error:completion error: stream error: streamed tool calls "
                                        "exceed the limit of 16777216 bytes"}))
        << c.name << ": the error item is the last";
  }
}

// A bad status fails the call itself, so the caller gets one error and no items. The 429 reply has
// a valid event stream as its body to show that the status decides first.
TEST_F(AnthropicProviderTest, StreamFailureStatusesAreCheckedBeforeAnyEvent) {
  Reply limited = sse({"data: {\"type\":\"ping\"}\n\n"});
  limited.status = 429;
  // Spelled with capitals here and in lower case in FailureStatuses: header names are matched
  // without regard to case.
  limited.headers.emplace_back("Retry-After", "2");
  server.route("POST", "/v1/messages", limited);
  auto r = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rate limited: retry after 2000ms");

  server.route("POST", "/v1/messages", Reply::text(404, "nope"));
  r = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(r);
  // The message ends in a fixed text where complete would quote the body, here "nope".
  EXPECT_EQ(r.error().message(), "completion error: model not found: streaming error");

  server.route("POST", "/v1/messages", Reply::json(503, R"({"error":{"message":"busy"}})"));
  r = stream_all(*provider(), llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().provider_http());
  EXPECT_EQ(r.error().provider_http()->status, 503);
  EXPECT_EQ(r.error().provider_http()->endpoint, server.url("/v1/messages"));
  EXPECT_FALSE(r.error().provider_http()->detail);  // the body is not read
}

// The variable is cleared first, because a key set in the developer's shell would make the
// missing-key case succeed.
TEST_F(AnthropicProviderTest, ConstructionAndRetryConfig) {
  ::unsetenv("ANTHROPIC_API_KEY");
  auto missing = AnthropicProvider::create({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "authentication failed: no API key for anthropic: set the ANTHROPIC_API_KEY "
            "environment variable or pass api_key in options");
  ::setenv("ANTHROPIC_API_KEY", "env-key", 1);
  auto p = AnthropicProvider::create({});
  ::unsetenv("ANTHROPIC_API_KEY");
  // The key is read during create, so the variable can be unset before the provider is used, and
  // before any ASSERT could return early.
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->model_id(), "claude-sonnet-4-5-20250929");
  EXPECT_EQ((*p)->endpoint(), "https://api.anthropic.com/v1/messages");
  EXPECT_FALSE((*p)->retry_config());
  // Returns another provider and leaves this one as it was, which the last check of retry_config
  // confirms. Both share one HTTP client.
  auto with_retry = (*p)->with_retry_config(core::RetryConfig{});
  EXPECT_TRUE(with_retry->retry_config());
  EXPECT_EQ(with_retry->http_client(), (*p)->http_client());
  EXPECT_FALSE((*p)->retry_config());

  // The slash at the end of the base URL does not lead to a double one: /v1/ becomes /v1/messages.
  auto named = AnthropicProvider::create({"k", "", "http://127.0.0.1:1/v1/"});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->model_id(), "");  // a given value is taken as it is
  EXPECT_EQ((*named)->endpoint(), "http://127.0.0.1:1/v1/messages");
}

// The bytes FF and FE never occur in valid UTF-8, so the JSON writer refuses the body. This must
// surface as an error from both calls before anything goes out, hence the request count of 0.
TEST_F(AnthropicProviderTest, ABodyThatCannotBeWrittenIsASerializationError) {
  llm::CompletionRequest request({user("bad \xff byte")});
  auto r = complete(*provider(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), llm::ErrorKind::Serialization);
  request.model = "claude-\xfe";
  auto s = stream_all(*provider(), request);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), llm::ErrorKind::Serialization);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AnthropicProviderTest, TransportFailureIsReturnedUnchanged) {
  // Nothing is expected to listen on port 1, so the connection fails at once and there is no HTTP
  // status to map.
  auto p = AnthropicProvider::create({"k", std::nullopt, "http://127.0.0.1:1/v1"});
  ASSERT_TRUE(p);
  auto r = complete(**p, llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), llm::ErrorKind::Request);

  // A scheme the client refuses fails the same way every time: the message is the client's own,
  // for the answer and for a stream.
  const std::string base = "nope://127.0.0.1/v1";
  // A client from the same factory supplies the expected message. That keeps the test free of the
  // HTTP library's wording, which a literal would tie it to.
  http::SharedHttpClient client = build_http_client();
  // Uses the same address the provider builds from base, in case the message mentions it.
  auto direct = run(client->send(http::HttpRequest{http::HttpMethod::Post, base + "/messages"}));
  ASSERT_FALSE(direct);
  auto refused = AnthropicProvider::create({"k", std::nullopt, base});
  ASSERT_TRUE(refused);
  auto answer = complete(**refused, llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), llm::ErrorKind::Request);
  EXPECT_EQ(answer.error().message(), direct.error().message());
  // The failure comes back from the call that opens the stream, not as an item inside it.
  auto stream = stream_all(**refused, llm::CompletionRequest({user("x")}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), llm::ErrorKind::Request);
  EXPECT_EQ(stream.error().message(), direct.error().message());
}

}  // namespace
}  // namespace vornex::providers
