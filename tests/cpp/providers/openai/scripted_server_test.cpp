// The providers against a scripted server on 127.0.0.1: what goes on the wire (URLs, headers,
// bodies, auth), and how statuses, bodies and streams come back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pricing/registry.h"
#include "providers/openai/azure.h"
#include "providers/openai/compat_provider.h"
#include "providers/openai/embeddings.h"
#include "providers/openai/hosted.h"
#include "providers/openai/openai_provider.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace vornex::providers::openai {
namespace {

using namespace std::chrono_literals;
using testing::complete;
using testing::embed;
using testing::run;
using testing::sse;
using testing::stream_all;
using vornex::testing::HttpTestServer;
using vornex::testing::RecordedRequest;
using vornex::testing::Reply;

// A typical test here starts its own HttpTestServer, scripts a reply for one method and path,
// builds a provider whose base URL points at that server, and compares the recorded request and
// the result with literal values. The helpers complete, stream_all, embed and run drive the
// coroutines to their end on the calling thread, so the request is already recorded when a test
// reads requests(). Scripting the same path again replaces the earlier reply, so the order of
// route calls and provider calls matters. Expected bodies and messages are whole strings, so a
// change of wording, key order or number format shows up as a failure.
constexpr const char* kReply =
    R"({"id":"x","object":"chat.completion","model":"served","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// The model is left unset, so each provider falls back to its own default: "gpt-4.1" for OpenAI
// and "local-model" for the compat provider.
llm::CompletionRequest user(std::string text) {
  llm::ChatMessage m;
  m.role = llm::Role::User;
  m.content = std::move(text);
  return llm::CompletionRequest({m});
}

// The nullopt leaves the model to the provider's default. value() throws if creation is refused,
// which fails the test at once instead of letting it go on with no provider.
std::shared_ptr<OpenAiProvider> openai_at(const HttpTestServer& server,
                                          std::string key = "sk-test") {
  return OpenAiProvider::create({key, std::nullopt, server.url("/v1")}).value();
}

// The provider name "gateway" is what later shows up in error messages and in the provider field
// of HTTP error records. Extra headers and query parameters are not set here; a test that needs
// them adds them to the returned config.
OpenAiCompatConfig compat_config(const HttpTestServer& server, AuthMethod auth, std::string key) {
  OpenAiCompatConfig c;
  c.provider_name = "gateway";
  c.base_url = server.url("/v1");
  c.api_key = std::move(key);
  c.default_model = "local-model";
  c.auth_method = std::move(auth);
  return c;
}

TEST(OpenAiProvider, SendsTheBodyAndMapsTheReply) {
  HttpTestServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, kReply));
  auto provider = openai_at(server);
  llm::CompletionRequest request = user("hello");
  // 0.7 has no exact float form. Widened to a double it prints as 0.699999988079071, which is the
  // number the expected body holds.
  request.temperature = 0.7f;
  request.max_tokens = 5;
  auto response = complete(*provider, request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "hi");
  // The model reported is the one named in the reply, not the "gpt-4.1" that was sent.
  EXPECT_EQ(response->model, "served");
  EXPECT_EQ(response->finish_reason, "stop");
  EXPECT_EQ(response->usage->total_tokens, 4u);
  const RecordedRequest got = server.requests().at(0);
  // The comparison is on raw text, so it pins the alphabetical key order as well as the values. It
  // also pins that max_tokens goes out as max_completion_tokens here; the compat provider keeps
  // the name max_tokens.
  EXPECT_EQ(
      got.body,
      R"({"max_completion_tokens":5,"messages":[{"content":"hello","role":"user"}],"model":"gpt-4.1","stream":false,"temperature":0.699999988079071})");
  // Comparing the whole list of values, not just the first, also catches a header that is sent
  // twice.
  EXPECT_EQ(got.header_values("authorization"), std::vector<std::string>{"Bearer sk-test"});
  EXPECT_EQ(got.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(provider->model_id(), "gpt-4.1");
}

TEST(OpenAiProvider, CostFromThePricingRegistry) {
  // The price goes into a registry reached through a free function, not into a provider, so the
  // model name is one that the other tests do not use.
  pricing::register_model_pricing("vornex-test-priced", {2.0, 8.0, std::nullopt, std::nullopt});
  HttpTestServer server;
  server.route(
      "POST", "/v1/chat/completions",
      Reply::json(200, R"({"model":"vornex-test-priced","choices":[{"message":{"content":"a"}}],
                                   "usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})"));
  auto priced = complete(*openai_at(server), user("x"));
  ASSERT_TRUE(priced);
  ASSERT_TRUE(priced->cost);
  // The prices are per million tokens: 1000 prompt tokens at 2.0 give 0.002 and 500 completion
  // tokens at 8.0 give 0.004, together 0.006.
  EXPECT_DOUBLE_EQ(*priced->cost, 0.006);
  // The model the server names decides the price, not the one asked for.
  server.route(
      "POST", "/v1/chat/completions",
      Reply::json(200, R"({"model":"vornex-test-unpriced","choices":[{"message":{"content":"a"}}],
                                   "usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})"));
  llm::CompletionRequest request = user("x");
  request.model = "vornex-test-priced";
  auto unpriced = complete(*openai_at(server), request);
  ASSERT_TRUE(unpriced);
  EXPECT_FALSE(unpriced->cost);
}

// The environment variable holds a key while the provider is built and while it makes its call, so
// a fallback to it at either moment would put an authorization header on the request and fail the
// last check.
TEST(OpenAiProvider, EmptyKeySendsNoAuthorization) {
  ::setenv("OPENAI_API_KEY", "must-not-leak", 1);
  HttpTestServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, kReply));
  auto provider = openai_at(server, "");
  ASSERT_TRUE(complete(*provider, user("x")));
  EXPECT_FALSE(server.requests().at(0).header("authorization"));
  ::unsetenv("OPENAI_API_KEY");
}

// The status table of every chat provider, for buffered and streamed calls.
TEST(ChatStatusMapping, Table) {
  // One scripted reply and the message it must give for a buffered and for a streamed call. The
  // two differ where the buffered message quotes the body, as for 404 and 503; the streamed one
  // leaves the body's text out. A retry-after of 2 becomes 2000ms, while a date in that header
  // gives a rate-limit error with no delay. The marks {provider} and {endpoint} are filled in for
  // each provider.
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string complete_message;
    std::string stream_message;
  } cases[] = {
      {401,
       {},
       R"({"error":{"message":"bad key"}})",
       "authentication failed: authentication failed",
       "authentication failed: authentication failed"},
      {404,
       {},
       "no such model",
       "completion error: model not found: no such model",
       "completion error: model not found: model not found"},
      {429,
       {{"retry-after", "2"}},
       "{}",
       "rate limited: retry after 2000ms",
       "rate limited: retry after 2000ms"},
      {429,
       {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "{}",
       "rate limited",
       "rate limited"},
      {503,
       {{"x-request-id", "req-42"}, {"retry-after", "1.5"}},
       R"({"error":{"message":"overloaded","type":"server_error"}})",
       "{provider} HTTP 503 at {endpoint}: overloaded (request-id=req-42)",
       "{provider} HTTP 503 at {endpoint}:  (request-id=req-42)"},
  };
  HttpTestServer server;
  // The server is shared by all cases, and both routes are scripted again at the start of each
  // one, before any provider makes its call.
  for (const auto& c : cases) {
    Reply reply = Reply::json(c.status, c.body);
    for (const auto& h : c.headers) reply.headers.push_back(h);
    server.route("POST", "/v1/chat/completions", reply);
    // Azure puts the deployment name, here "d", into the path, so the same reply has to be
    // scripted a second time under that path.
    server.route("POST", "/openai/deployments/d/chat/completions", reply);

    auto openai = openai_at(server);
    auto compat = OpenAiCompatProvider::create(compat_config(server, AuthMethod::bearer(), "k"),
                                               build_http_client())
                      .value();
    // The fourth option, the model, must stay nullopt, since Azure refuses one. The fifth replaces
    // the address built from the resource name; its trailing slash must not turn into a double
    // slash in the endpoint checked below.
    auto azure =
        AzureOpenAiProvider::create({"res", "d", "k", std::nullopt, server.url("/"), "v1"}).value();
    // These are plain pointers into the three shared_ptrs above, which keep the providers alive
    // for the whole inner loop. The strings are the names the providers use for themselves in
    // error messages.
    const std::pair<llm::CompletionModel*, std::string> providers[] = {
        {openai.get(), "openai"}, {compat.get(), "gateway"}, {azure.get(), "azure"}};
    for (const auto& [model, name] : providers) {
      const std::string endpoint = name == "azure"
                                       ? server.url("/openai/deployments/d/chat/completions")
                                       : server.url("/v1/chat/completions");
      // Works on a copy of the template, so the case can be reused for the next provider. The 10
      // is the length of "{provider}" and also of "{endpoint}"; a new mark of another length needs
      // its own number. Messages without marks come back unchanged.
      auto fill = [&](std::string text) {
        if (auto p = text.find("{provider}"); p != std::string::npos) text.replace(p, 10, name);
        if (auto p = text.find("{endpoint}"); p != std::string::npos) text.replace(p, 10, endpoint);
        return text;
      };
      auto buffered = complete(*model, user("x"));
      ASSERT_FALSE(buffered) << name << " " << c.status;
      EXPECT_EQ(buffered.error().message(), fill(c.complete_message)) << name;
      auto streamed = stream_all(*model, user("x"));
      ASSERT_FALSE(streamed) << name << " " << c.status;
      EXPECT_EQ(streamed.error().message(), fill(c.stream_message)) << name;
      // Of the cases in the table, only 503 ends as a general provider HTTP error, so only here is
      // the structured record checked. The retry-after of "1.5" seconds must come out as 1500 ms,
      // so fractions are kept.
      if (c.status == 503) {
        const auto* record = buffered.error().provider_http();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status, 503);
        EXPECT_EQ(record->request_id, "req-42");
        EXPECT_EQ(record->retry_after_ms, 1500u);
        EXPECT_EQ(record->detail, "overloaded");
        EXPECT_EQ(record->raw_body, c.body);
        // The endpoint never shows the query, which may carry a key.
        EXPECT_EQ(record->endpoint.find('?'), std::string::npos);
        // A streamed failure keeps no body. That is also why its expected message has two spaces
        // after the endpoint's colon: the detail that would stand between them is empty.
        EXPECT_EQ(streamed.error().provider_http()->raw_body, "");
      }
    }
  }
}

// The status is 200 in each case, so the error has to come from reading the body. Parse errors
// carry a position counted from 1: in {"choices":5 the brace, the quoted name and the colon take
// columns 1 to 11, which puts the 5 at column 12.
TEST(ChatReplies, InvalidBodiesAreInvalidResponses) {
  HttpTestServer server;
  auto provider = openai_at(server);
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"choices":[],"model":"m"})", "completion error: invalid response: empty choices array"},
      {R"({"choices":5,"model":"m"})",
       "completion error: invalid response: serialization error: invalid type: integer `5`, "
       "expected a sequence at line 1 column 12"},
      {"<html>oops</html>",
       "completion error: invalid response: serialization error: expected value at line 1 column "
       "1"},
  };
  for (const auto& c : cases) {
    server.route("POST", "/v1/chat/completions", Reply::json(200, c.body));
    auto response = complete(*provider, user("x"));
    ASSERT_FALSE(response) << c.body;
    EXPECT_EQ(response.error().message(), c.message);
  }
}

TEST(ChatStreams, ChunksArriveAsTheServerSendsThem) {
  HttpTestServer server;
  // The JSON of one event split inside a character and inside a CRLF line end.
  server.route("POST", "/v1/chat/completions",
               sse({"data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3", "\xA9\"}}]}\r",
                    "\n\r\n: comment\n\ndata: "
                    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\","
                    "\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n",
                    "data: "
                    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{"
                    "\"arguments\":\":1}\"}}]}}]}\n\n",
                    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n",
                    "data: [DONE]\n\n"}));
  // The provider is built after the route is scripted, but only the call in the next line needs
  // the route to be there.
  auto provider = openai_at(server);
  auto items = stream_all(*provider, user("x"));
  ASSERT_TRUE(items) << items.error().message();
  // Two items come out of the whole stream: the text, and the finish with the tool call attached.
  // The comment line, the two tool-call fragments and the [DONE] mark give no items of their own.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->delta, "h\xC3\xA9");
  EXPECT_EQ((*items)[1]->finish_reason, "tool_calls");
  ASSERT_EQ((*items)[1]->tool_calls.size(), 1u);
  // The fragments {"a" and :1} are joined into {"a":1} before parsing; neither is valid JSON
  // alone. The outer parentheses are needed because the preprocessor would otherwise split the
  // macro argument at the comma inside the braces.
  EXPECT_EQ((*items)[1]->tool_calls[0].arguments, (json::Value{{"a", 1}}));
  EXPECT_NE(server.requests().at(0).body.find("\"stream\":true"), std::string::npos);
}

// The reply holds one complete event, with neither a finish_reason nor a [DONE] mark behind it.
// Opening the stream has worked by then, so stream_all succeeds and the failure arrives as an item
// after the text already delivered.
TEST(ChatStreams, ABodyCutShortEndsWithAnError) {
  HttpTestServer server;
  server.route("POST", "/v1/chat/completions",
               sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}));
  auto provider = openai_at(server);
  auto items = stream_all(*provider, user("x"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->delta, "a");
  EXPECT_EQ((*items)[1].error().message(),
            "completion error: stream error: stream ended before the answer was finished");
}

/// One chat-completions event whose delta carries `calls` (the JSON of tool-call fragments).
std::string tool_call_event(const std::string& calls) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + calls + "]}}]}\n\n";
}

// Tool-call fragments are held back and joined until the call is finished, so a stream that never
// finishes one would grow memory without bound. The cases check that long arguments, long names
// and many calls all run into the limit, and that a large but permitted call still comes through
// whole.
TEST(ChatStreams, JoinedToolCallsAreCappedWithAnErrorItem) {
  // 64 KiB a fragment, so 256 of them add up to the 16 MiB limit.
  const std::string args(64 << 10, 'a');
  std::vector<std::string> many_calls;  // events of 4096 fragments, each opening a new call
  // The index runs on across events and is not reset, giving 80 times 4096, or 327680, separate
  // calls with no name and no arguments. Spread over them, the limit of 16777216 bytes is about 51
  // bytes a call, more than the JSON of one fragment takes. The error is therefore reached only if
  // each open call is charged for more than its text.
  for (int e = 0, index = 0; e < 80; ++e) {
    std::string calls;
    for (int i = 0; i < 4096; ++i, ++index)
      calls += (i ? ",{\"index\":" : "{\"index\":") + std::to_string(index) + "}";
    many_calls.push_back(tool_call_event(calls));
  }
  // The first fragment opens the arguments with [" and the last one closes them with "], so the
  // joined text is a JSON array holding one long string. Without both ends it would not parse.
  std::vector<std::string> under_cap;  // 4 MiB of arguments: whole
  under_cap.push_back(
      tool_call_event(R"({"index":0,"id":"c","function":{"name":"f","arguments":"[\""}})"));
  // 64 fragments of 65536 bytes make 4194304 bytes, a quarter of the limit.
  for (int i = 0; i < 64; ++i)
    under_cap.push_back(tool_call_event(R"({"index":0,"function":{"arguments":")" + args + "\"}}"));
  under_cap.push_back(tool_call_event(R"({"index":0,"function":{"arguments":"\"]"}})"));
  under_cap.push_back("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n");
  under_cap.push_back("data: [DONE]\n\n");

  // The first two cases list only 64 KiB of text in their chunks, so they can pass the limit only
  // through the endless flag, which is copied onto the reply. The other two have a fixed list of
  // chunks.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool endless;
  };
  const Case cases[] = {
      {"endless arguments",
       {tool_call_event(R"({"index":0,"id":"c","function":{"name":"f","arguments":")" + args +
                        "\"}}")},
       true},
      {"endless name",
       {tool_call_event(R"({"index":0,"function":{"name":")" + std::string(32 << 10, 'x') + "\"}}"),
        tool_call_event(R"({"index":0,"function":{"name":")" + std::string(32 << 10, 'y') +
                        "\"}}")},
       true},
      {"new calls without end", many_calls, false},
      {"under the cap", under_cap, false},
  };
  // 16777216 is 16 * 1024 * 1024. The same text is expected for names, arguments and numbers of
  // calls, so the three share one limit.
  const std::string error =
      "completion error: stream error: streamed tool calls exceed the limit of 16777216 bytes";
  for (const Case& c : cases) {
    HttpTestServer server;
    Reply reply = sse(c.chunks);
    reply.endless = c.endless;
    // With a 64 KiB chunk every 2 ms, 16 MiB takes 256 chunks and about half a second, so the
    // endless cases still end soon.
    reply.chunk_delay = 2ms;  // tens of MB/s at most
    server.route("POST", "/v1/chat/completions", reply);
    auto openai = openai_at(server);
    auto compat = OpenAiCompatProvider::create(compat_config(server, AuthMethod::bearer(), "k"),
                                               build_http_client())
                      .value();
    // The casts give both elements the same type; a braced list in a range-for cannot be deduced
    // from pointers to two different classes.
    for (llm::CompletionModel* model : {static_cast<llm::CompletionModel*>(openai.get()),
                                        static_cast<llm::CompletionModel*>(compat.get())}) {
      auto items = stream_all(*model, user("x"), 10s);
      // Going over the limit does not make opening fail. The stream opens normally, and the error
      // is looked for among the items.
      ASSERT_TRUE(items) << c.name << ": " << items.error().message();
      ASSERT_FALSE(items->empty()) << c.name;
      if (std::string_view(c.name) == "under the cap") {
        // The 66 fragments give no items while they arrive; the only item is the finish with the
        // joined call.
        ASSERT_EQ(items->size(), 1u);
        ASSERT_TRUE(items->back()) << items->back().error().message();
        ASSERT_EQ(items->back()->tool_calls.size(), 1u);
        // at(0) takes the one string out of the array, so its length is that of the repeated
        // fragments alone, without the brackets and quotes.
        EXPECT_EQ(items->back()->tool_calls[0].arguments.at(0).get<std::string>().size(),
                  64 * args.size());
        continue;
      }
      // No text or half-built call comes before the error, and the stream ends after it, even
      // where the server would go on sending.
      EXPECT_EQ(items->size(), 1u) << c.name << ": the error item is the last";
      ASSERT_FALSE(items->back()) << c.name;
      EXPECT_EQ(items->back().error().message(), error) << c.name;
    }
  }
}

// Each case builds its own provider with another way of sending the key. Header names are expected
// in lower case, also for a header configured as "X-Api-Key".
TEST(CompatProvider, AuthMethodsExtraHeadersAndQuery) {
  struct Case {
    AuthMethod auth;
    std::string key;
    std::vector<std::pair<std::string, std::string>> expected;  // headers after content-type
  } cases[] = {
      {AuthMethod::bearer(), "k1", {{"authorization", "Bearer k1"}}},
      {AuthMethod::key_prefix(), "k2", {{"authorization", "Key k2"}}},
      {AuthMethod::azure_api_key(), "k3", {{"api-key", "k3"}}},
      {AuthMethod::api_key_header("X-Api-Key"), "k4", {{"x-api-key", "k4"}}},
      {AuthMethod::bearer(), "", {}},
  };
  HttpTestServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, kReply));
  for (const auto& c : cases) {
    // Drops the request of the case before, so that at(0) below is this case's own.
    server.clear_requests();
    OpenAiCompatConfig config = compat_config(server, c.auth, c.key);
    // The same name twice: both values must be sent, as separate headers and in this order, not
    // merged or overwritten.
    config.extra_headers = {{"X-Extra", "1"}, {"X-Extra", "2"}};
    config.query_params = {{"api-version", "1"}, {"a b", "c"}};
    auto provider = OpenAiCompatProvider::create(config, build_http_client()).value();
    ASSERT_TRUE(complete(*provider, user("x")));
    const RecordedRequest got = server.requests().at(0);
    // The parameters keep the order of the config and are not sorted, and the space in "a b" is
    // written as a plus sign. Azure's api-version is encoded differently, with %20.
    EXPECT_EQ(got.query, "api-version=1&a+b=c");
    std::vector<std::pair<std::string, std::string>> wanted = {
        {"content-type", "application/json"}};
    for (const auto& h : c.expected) wanted.push_back(h);
    wanted.push_back({"x-extra", "1"});
    wanted.push_back({"x-extra", "2"});
    // Headers that the HTTP client adds by itself are filtered out, while the order of the rest is
    // kept. All the key headers are let through whatever the case, so a key sent under a second
    // name would show up as an extra entry.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : got.headers) {
      if (name == "content-type" || name == "authorization" || name == "api-key" ||
          name == "x-api-key" || name == "x-extra")
        sent.emplace_back(name, value);
    }
    EXPECT_EQ(sent, wanted) << c.key;
  }
  // An unusable header name is refused when the provider is built, so no request is made.
  auto refused = OpenAiCompatProvider::create(
      compat_config(server, AuthMethod::api_key_header(""), "k"), build_http_client());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid input: AuthMethod.ApiKeyHeader requires api_key_header to be set");
}

// The reasoning text and the citations are read from inside the message, the citations as a plain
// list of URLs, and the reasoning tokens from the nested completion_tokens_details. The request's
// model was left unset, so the body carries the config's default.
TEST(CompatProvider, ReasoningCitationsAndReasoningTokens) {
  HttpTestServer server;
  server.route(
      "POST", "/v1/chat/completions",
      Reply::json(
          200,
          R"({"model":"m","choices":[{"message":{"content":"a","reasoning_content":"why","citations":["https://s"]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{"reasoning_tokens":2}}})"));
  auto provider = OpenAiCompatProvider::create(compat_config(server, AuthMethod::bearer(), "k"),
                                               build_http_client())
                      .value();
  llm::CompletionRequest request = user("x");
  request.max_tokens = 9;
  auto response = complete(*provider, request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->reasoning->text, "why");
  EXPECT_EQ(response->citations.at(0).url, "https://s");
  EXPECT_EQ(response->usage->reasoning_tokens, 2u);
  EXPECT_EQ(
      server.requests().at(0).body,
      R"({"max_tokens":9,"messages":[{"content":"x","role":"user"}],"model":"local-model","stream":false})");
}

// The slash in the deployment name is escaped as %2F so that it stays one path segment, while the
// dot and the underscore go out as they are. The two slashes at the end of the base URL are
// dropped. With any of this done otherwise the request would miss the scripted path.
TEST(AzureProvider, UrlHeadersAndBody) {
  HttpTestServer server;
  server.route("POST", "/openai/deployments/my.dep_2%2F1/chat/completions",
               Reply::json(200, kReply));
  auto provider = AzureOpenAiProvider::create(
                      {"res", "my.dep_2/1", "az-key", std::nullopt, server.url("//"), std::nullopt})
                      .value();
  EXPECT_EQ(provider->model_id(), "my.dep_2/1");
  llm::CompletionRequest request = user("x");
  // The deployment decides the model, so neither this name nor the modalities below may reach the
  // body; the exact comparison at the end checks that both are absent.
  request.model = "ignored-by-azure";
  request.modalities = std::vector<std::string>{"text"};
  ASSERT_TRUE(complete(*provider, request));
  const RecordedRequest got = server.requests().at(0);
  // No version was given in the options, so this is the provider's default.
  EXPECT_EQ(got.query, "api-version=2025-04-01-preview");
  EXPECT_EQ(got.header_values("api-key"), std::vector<std::string>{"az-key"});
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_EQ(got.body, R"({"messages":[{"content":"x","role":"user"}],"stream":false})");
}

TEST(AzureProvider, RefusedOptions) {
  struct Case {
    AzureOptions options;
    const char* message;
  } cases[] = {
      {{"evil.com/x?", "d", "k"},
       "invalid input: Azure resource name must be lower-case letters, digits and hyphens, got "
       "'evil.com/x?'"},
      {{"res", "", "k"}, "invalid input: Azure deployment name is empty"},
      {{"res", "..", "k"},
       "invalid input: Azure deployment name \"..\" may hold only letters, digits, \".\", \"_\", "
       "\"/\" and \"-\", with no empty, \".\" or \"..\" segment"},
      {{"res", "dep", "k", std::string("gpt-4o")},
       "invalid input: AzureOptions.model is refused: the deployment picks the model"},
  };
  for (auto& c : cases) {
    auto provider = AzureOpenAiProvider::create(c.options);
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().message(), c.message);
  }
  // With no base URL given, the address is made from the resource name. The space in the version
  // shows that its value is escaped, as %20, before it is put into the query.
  auto ok = AzureOpenAiProvider::create(
      {"my-res", "gpt-4", "k", std::nullopt, std::nullopt, "2024-10-21 x"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->url(),
            "https://my-res.openai.azure.com/openai/deployments/gpt-4/chat/"
            "completions?api-version=2024-10-21%20x");
}

// The key can come from the options or from an environment variable named after the service. The
// variable is removed first, because one set on the machine running the test would hide the error
// expected here.
TEST(HostedProviders, ConfigurationAndKeys) {
  ::unsetenv("GROQ_API_KEY");
  auto missing = HostedProvider::create("groq", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "authentication failed: no API key for groq: set the GROQ_API_KEY environment variable "
            "or pass api_key in options");
  EXPECT_FALSE(HostedProvider::create("Groq", {}));

  HttpTestServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, kReply));
  ::setenv("GROQ_API_KEY", "gk", 1);
  // The key is read from the environment while the provider is built. The variable is gone again
  // before the call below, and the request still carries "Bearer gk".
  auto groq =
      HostedProvider::create("groq", {std::nullopt, std::nullopt, server.url("/v1")}).value();
  ::unsetenv("GROQ_API_KEY");
  EXPECT_EQ(groq->model_id(), "llama-3.3-70b-versatile");
  ASSERT_TRUE(complete(*groq, user("x")));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer gk");
  // The copy gets the retry settings and the original stays without them, so a provider already in
  // use elsewhere is not changed. Both go on using the same HTTP client.
  auto copy = groq->with_retry_config(core::RetryConfig{});
  EXPECT_TRUE(copy->retry_config());
  EXPECT_FALSE(groq->retry_config());
  EXPECT_EQ(copy->http_client(), groq->http_client());

  // Walks the whole table of services, so one added later is expected to list models unless it is
  // named here as an exception.
  for (const auto& service : hosted_services()) {
    EXPECT_EQ(service.supports_model_listing, service.name != "deepseek" &&
                                                  service.name != "perplexity" &&
                                                  service.name != "cohere")
        << service.name;
  }
  // The region becomes part of the host name. That is why "evil.com#" is refused further down: the
  // # would cut off the rest of the host as a fragment.
  auto bedrock =
      HostedProvider::create_bedrock({"us-east-1", {"k", std::nullopt, std::nullopt}}).value();
  EXPECT_EQ(bedrock->config().base_url, "https://bedrock-runtime.us-east-1.amazonaws.com/v1");
  EXPECT_EQ(bedrock->model_id(), "anthropic.claude-sonnet-4-5-20250929-v1:0");
  EXPECT_FALSE(HostedProvider::create_bedrock({"evil.com#", {"k", std::nullopt, std::nullopt}}));
  auto empty_model =
      HostedProvider::create("openrouter", {"k", std::string(), std::nullopt}).value();
  EXPECT_EQ(empty_model->model_id(), "");
}

TEST(Embeddings, OrderedByIndexAndChecked) {
  HttpTestServer server;
  auto model = OaiEmbeddingModel::create_openai({"ek", std::nullopt, server.url("/v1")}).value();
  // The size is known from the default model, before any request has been made.
  EXPECT_EQ(model->dimensions(), 1536u);
  auto large =
      OaiEmbeddingModel::create_openai({"ek", "text-embedding-3-large", std::nullopt}).value();
  EXPECT_EQ(large->dimensions(), 3072u);  // the chosen model's size, not a fixed 1536
  // The vectors are listed with index 1 first. The result must follow the index and not the order
  // of the reply, so that each vector stays with its input text.
  server.route("POST", "/v1/embeddings",
               Reply::json(200, R"({"object":"list","model":"text-embedding-3-small","data":[
                 {"object":"embedding","index":1,"embedding":[0.5,1]},
                 {"object":"embedding","index":0,"embedding":[1,0.1]}],
                 "usage":{"prompt_tokens":4,"total_tokens":4}})"));
  auto response = embed(*model, {"a", "b"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->embeddings, (std::vector<std::vector<float>>{{1.0f, 0.1f}, {0.5f, 1.0f}}));
  EXPECT_EQ(response->usage->prompt_tokens, 4u);
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.body, R"({"input":["a","b"],"model":"text-embedding-3-small"})");
  EXPECT_EQ(got.header("authorization"), "Bearer ek");

  // Two inputs need exactly the indices 0 and 1. The first case has too few vectors, the second
  // has index 0 twice, and the third has index 2, which is out of range. The last two have the
  // right count, so counting alone would let them through.
  struct Case {
    const char* data;
    const char* message;
  } bad[] = {
      {R"([{"index":0,"embedding":[1]}])",
       "completion error: invalid response: expected 2 embeddings, got 1"},
      {R"([{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}])",
       "completion error: invalid response: embedding indices are not 0 to 1 each once"},
      {R"([{"index":0,"embedding":[1]},{"index":2,"embedding":[2]}])",
       "completion error: invalid response: embedding indices are not 0 to 1 each once"},
  };
  for (const auto& c : bad) {
    server.route("POST", "/v1/embeddings",
                 Reply::json(200, std::string(R"({"model":"m","data":)") + c.data + "}"));
    auto refused = embed(*model, {"a", "b"});
    ASSERT_FALSE(refused) << c.data;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  server.route("POST", "/v1/embeddings", Reply::json(429, "{}"));
  EXPECT_EQ(embed(*model, {"a"}).error().kind(), llm::ErrorKind::RateLimit);
}

// Service names are matched exactly: "Together" is refused although a key is given, while
// "together" is accepted below.
TEST(Embeddings, CompatServicesAndLearnedDimensions) {
  auto unknown = OaiEmbeddingModel::create_compat("Together", {"k", std::nullopt, std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported: unknown embedding provider: Together");

  HttpTestServer server;
  auto fireworks = OaiEmbeddingModel::create_compat(
                       "fireworks", {"fk", std::nullopt, server.url("/inference/v1")})
                       .value();
  EXPECT_EQ(fireworks->model_id(), "nomic-ai/nomic-embed-text-v1.5");
  EXPECT_EQ(fireworks->dimensions(), 768u);
  // Each service's own size, whatever model id it is given: a chat model's or an unknown one's.
  struct Service {
    const char* name;
    std::size_t dimensions;
  } services[] = {{"together", 768}, {"cohere", 1024}, {"fireworks", 768}};
  for (const auto& service : services) {
    // No model, a chat model and another service's embedding model. The last has 3072 dimensions
    // when built with create_openai, yet here each service must still report its own size.
    for (std::optional<std::string> model :
         {std::optional<std::string>(), std::optional<std::string>("command-r-plus"),
          std::optional<std::string>("text-embedding-3-large")}) {
      auto built = OaiEmbeddingModel::create_compat(service.name, {"k", model, server.url("/v1")});
      ASSERT_TRUE(built) << service.name;
      EXPECT_EQ((*built)->dimensions(), service.dimensions)
          << service.name << " " << model.value_or("");
    }
  }

  OpenAiCompatConfig config = compat_config(server, AuthMethod::key_prefix(), "ck");
  auto custom = std::make_shared<OaiEmbeddingModel>(config, "my-embedder", build_http_client());
  // Zero means the size is not known yet, since nothing tells it for this model id. The first good
  // reply settles it: its vector has three numbers, so dimensions() is 3 afterwards.
  EXPECT_EQ(custom->dimensions(), 0u);
  server.route(
      "POST", "/v1/embeddings",
      Reply::json(200, R"({"model":"my-embedder","data":[{"index":0,"embedding":[1,2,3]}]})"));
  auto response = embed(*custom, {"a"});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(custom->dimensions(), 3u);
  EXPECT_FALSE(response->usage);
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Key ck");
  server.route("POST", "/v1/embeddings", Reply::json(500, R"({"detail":"down"})"));
  auto failed = embed(*custom, {"a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().provider_http()->provider, "gateway");
  // The message is also found when the error body holds it in a plain "detail" field instead of
  // under "error".
  EXPECT_EQ(failed.error().provider_http()->detail, "down");
}

TEST(Speech, BodyHeadersAndAudio) {
  HttpTestServer server;
  // The length is passed explicitly because the bytes contain a zero, at which a string built from
  // the bare literal would stop. Six bytes give exactly eight base64 characters, "UklGRgAB", with
  // no padding.
  Reply audio = Reply::text(200, std::string("RIFF\0\1", 6), "audio/wav");
  server.route("POST", "/v1/audio/speech", audio);
  auto provider = OpenAiProvider::create({"sk", std::nullopt, server.url("/v1//")}).value();
  llm::SpeechRequest request;
  request.text = "Hello";
  request.speed = 0.9f;
  request.language = "en";
  request.voice_url = "https://v/1.wav";
  // Extra parameters are merged into the body but may not replace a field the provider sets
  // itself: "instructions" gets through, while "voice" stays "alloy". The language set above does
  // not appear in the body at all.
  request.parameters = json::Value{{"voice", "not-this"}, {"instructions", "calm"}};
  auto result = run(provider->text_to_speech(request));
  ASSERT_TRUE(result) << result.error().message();
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.path, "/v1/audio/speech");
  EXPECT_EQ(
      got.body,
      R"({"input":"Hello","instructions":"calm","model":"tts-1","response_format":"mp3","speed":0.8999999761581421,"voice":"alloy","voice_url":"https://v/1.wav"})");
  EXPECT_EQ(got.header("authorization"), "Bearer sk");
  ASSERT_EQ(result->audio.size(), 1u);
  EXPECT_EQ(result->audio[0].media.base64, "UklGRgAB");
  EXPECT_EQ(result->audio[0].media.file_size, 6u);
  // The format comes from the reply's content type. The request asked for mp3, but the server
  // answered audio/wav.
  EXPECT_EQ(result->audio[0].media.media_type.format(), llm::MediaFormat::Wav);
  EXPECT_TRUE(result->timing.total_ms);

  server.route("POST", "/v1/audio/speech", Reply::json(404, R"({"error":{"message":"no"}})"));
  auto missing = run(provider->text_to_speech(request));
  ASSERT_FALSE(missing);
  // Unlike a chat call, where 404 means an unknown model, speech keeps it as a plain HTTP error
  // with its status.
  EXPECT_EQ(missing.error().provider_http()->status, 404);

  auto keyless = OpenAiProvider::create({"", std::nullopt, server.url("/v1")}).value();
  server.route("POST", "/v1/audio/speech", Reply::text(200, "", "audio/mpeg"));
  llm::SpeechRequest bare;
  bare.text = "x";
  bare.model = "";
  auto empty = run(keyless->text_to_speech(bare));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->audio[0].media.base64, "");
  EXPECT_EQ(empty->audio[0].media.media_type.format(), llm::MediaFormat::Mp3);
  // Three requests have been recorded by now, so the latest is read from the back.
  const RecordedRequest last = server.requests().back();
  EXPECT_FALSE(last.header("authorization"));
  EXPECT_EQ(last.body, R"({"input":"x","model":"","response_format":"mp3","voice":"alloy"})");
}

// The capture has to exist before the providers, since the warning is written while they are
// built; no request is made. Only the first address counts: the second is the local machine and
// the third uses TLS, so one line is expected in all.
TEST(Credentials, PlaintextToAFarHostIsLoggedOnce) {
  testing::LogCapture log;
  auto far = OpenAiProvider::create({"sk", std::nullopt, "http://10.1.2.3/v1"});
  auto near = OpenAiProvider::create({"sk", std::nullopt, "http://127.0.0.1:9/v1"});
  auto tls = OpenAiProvider::create({"sk", std::nullopt, "https://10.1.2.3/v1"});
  EXPECT_EQ(log.count("API key will be sent without TLS"), 1u);
}

}  // namespace
}  // namespace vornex::providers::openai
