// rez language-model calls: routing, the three bodies, the three replies, and completion and
// streaming against a scripted server (synchronous and queued transports).
#include "providers/rez/llm.h"

#include <gtest/gtest.h>

#include "providers/rez/provider.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace vornex::providers::rez {
namespace {

using namespace std::chrono_literals;
using K = LlmRoute::Kind;
using testing::complete;
using testing::describe;
using testing::stream_all;
using vornex::testing::HttpTestServer;
using vornex::testing::Reply;

// Checks the rez provider from the inside out: first the plain functions that choose a route,
// build a body and parse a reply, then whole calls against a scripted server. The small builders
// make the messages and content parts for both halves. provider() puts the queue root under /q and
// the synchronous root under /s of the same server, so the path that must be scripted shows which
// transport a call uses. Streamed items are turned into short strings by describe, so that a whole
// stream can be compared at once.
llm::ChatMessage message(llm::Role role, llm::MessageContent content) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
llm::ContentPart image(std::string url) {
  return llm::ImageContent{llm::source::Url{std::move(url)}, std::nullopt};
}
// Takes any source, unlike the image and video builders, because the prompt-body test needs audio
// given as base64 as well as by URL.
llm::ContentPart audio(llm::ImageSource source) {
  return llm::AudioContent{std::move(source), std::nullopt, std::nullopt};
}
llm::ContentPart video(std::string url) {
  return llm::VideoContent{llm::source::Url{std::move(url)}, std::nullopt, std::nullopt};
}
llm::ContentPart text(std::string t) {
  return llm::TextPart{std::move(t)};
}

TEST(RezRouting, ModalityRoutesAndPaths) {
  using Parts = std::vector<llm::ContentPart>;
  // The configured route, the messages and the path they must lead to. With auto_route on, video
  // wins over an image that comes before it, and audio wins over an image after it. An image is
  // found in a part list, as the sole content, and in a tool message.
  struct Case {
    LlmRoute configured;
    bool auto_route;
    std::vector<llm::ChatMessage> messages;
    std::string path;
  };
  const LlmRoute any_ent{K::AnyLlm, true, true};
  const LlmRoute router{K::OpenRouter, false, false};
  // The "enterprise" ending comes after the modality in the path. With auto_route off, even a
  // video leaves the route alone, and the default OpenAI chat route stays as it is although the
  // message holds an image.
  const Case cases[] = {
      {any_ent,
       true,
       {message(llm::Role::User, Parts{image("i"), video("v")})},
       "rez-ai/any-llm/video/enterprise"},
      {any_ent,
       true,
       {message(llm::Role::User, Parts{audio(llm::source::Url{"a"}), image("i")})},
       "rez-ai/any-llm/audio/enterprise"},
      {any_ent,
       true,
       {message(llm::Role::User, Parts{image("i")})},
       "rez-ai/any-llm/vision/enterprise"},
      {any_ent, true, {message(llm::Role::User, std::string("hi"))}, "rez-ai/any-llm/enterprise"},
      {router,
       true,
       {message(llm::Role::User, llm::ImageContent{llm::source::Url{"i"}, std::nullopt})},
       "openrouter/router/vision"},
      {router, false, {message(llm::Role::User, Parts{video("v")})}, "openrouter/router"},
      {router, true, {message(llm::Role::Tool, Parts{image("i")})}, "openrouter/router/vision"},
      {LlmRoute{},
       true,
       {message(llm::Role::User, Parts{image("i")})},
       "openrouter/router/openai/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_path(resolve_route(c.configured, c.auto_route, c.messages)), c.path);
  }
  EXPECT_EQ(route_path({K::OpenAiResponses}), "openrouter/router/openai/v1/responses");
  EXPECT_EQ(route_path({K::OpenAiEmbeddings}), "openrouter/router/openai/v1/embeddings");
}

// Flattens a conversation into one prompt string. The system message moves to its own field, the
// text parts of a message are joined with a line break, and messages are parted by a blank line.
// The assistant message and the one with nothing but audio add nothing, not even a label.
TEST(RezBodies, PromptBody) {
  llm::CompletionRequest request;
  request.messages = {
      message(llm::Role::System, std::string("be brief")),
      message(llm::Role::User, std::vector<llm::ContentPart>{text("A"), image("U"), text("B")}),
      message(llm::Role::Assistant, std::string("")), message(llm::Role::Tool, std::string("42")),
      message(llm::Role::User, std::vector<llm::ContentPart>{audio(llm::source::Base64{"AAAA"})})};
  // JSON has no infinity, so the value must come out as null in the body.
  request.temperature = std::numeric_limits<float>::infinity();
  json::Value vision = build_prompt_body("m", request, K::Vision);
  EXPECT_EQ(vision, json::Value::parse(R"({"image_urls":["U"],"model":"m",
    "prompt":"User: A\nB\n\nTool result: 42","system_prompt":"be brief","temperature":null})"));
  json::Value plain = build_prompt_body("m", request, K::AnyLlm);
  // The image is still in the request, but only the vision route has a field for it.
  EXPECT_FALSE(plain.contains("image_urls"));
  // The audio is base64 data and not a URL, so no audio_url is written even on the audio route.
  EXPECT_FALSE(build_prompt_body("m", request, K::Audio).contains("audio_url"));
  llm::CompletionRequest only_system;
  only_system.messages = {message(llm::Role::System, std::string("s"))};
  EXPECT_EQ(build_prompt_body("m", only_system, K::AnyLlm)["prompt"], "");
}

// Each message becomes one or more input items: text is input_text from the user and output_text
// from the assistant, and a tool call is an item of its own after the assistant's message. Its
// arguments are sent as a JSON string, not as an object.
TEST(RezBodies, ResponsesBody) {
  llm::CompletionRequest request;
  llm::ChatMessage assistant = message(llm::Role::Assistant, std::string(""));
  assistant.tool_calls = {{"c1", "add", json::Value{{"a", 1}}}};
  // No call id is set on this message, so its output item carries an empty call_id instead of
  // being dropped.
  llm::ChatMessage tool = message(llm::Role::Tool, std::string("3"));
  request.messages = {
      message(llm::Role::User, std::string("hi")), assistant, tool,
      message(llm::Role::User, llm::ImageContent{llm::source::File{"/etc/x.png"}, std::nullopt})};
  // top_p does not appear in the expected body, whereas max_tokens does, under the name
  // max_output_tokens. An image from a local file is left out too, which leaves an empty content
  // list.
  request.top_p = 0.5f;
  request.max_tokens = 9;
  EXPECT_EQ(build_responses_body("m", request), json::Value::parse(R"({"input":[
    {"content":[{"text":"hi","type":"input_text"}],"role":"user"},
    {"content":[{"text":"","type":"output_text"}],"role":"assistant"},
    {"arguments":"{\"a\":1}","call_id":"c1","name":"add","type":"function_call"},
    {"call_id":"","output":"3","type":"function_call_output"},
    {"content":[],"role":"user"}],"max_output_tokens":9,"model":"m"})"));
}

TEST(RezReplies, ThreeFormats) {
  // "fallback" is the model name to report when the reply does not give one.
  auto parse = [](K kind, const char* reply) {
    return parse_llm_response({kind}, "fallback", json::Value::parse(reply));
  };
  // Of the two choices the first is used. The tool arguments "nope" are not JSON and become null
  // without failing the whole reply. The reply gives no total, so it is added up: 3 + 4 = 7.
  auto chat = parse(K::OpenAiChat, R"({"choices":[{"message":{"content":"a","reasoning_content":"r",
      "tool_calls":[{"id":"t","function":{"name":"f","arguments":"nope"}}]},"finish_reason":"stop"},
      {"message":{"content":"b"}}],"usage":{"input_tokens":3,"output_tokens":4}})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->content, "a");
  EXPECT_EQ(chat->model, "fallback");
  EXPECT_EQ(chat->reasoning->text, "r");
  EXPECT_TRUE(chat->tool_calls.at(0).arguments.is_null());
  EXPECT_EQ(chat->usage->total_tokens, 7u);
  EXPECT_EQ(parse(K::OpenAiChat, R"({"choices":[]})").error().message(),
            "serialization error: rez openai chat: no choices");
  // A missing choices list is a parse error, unlike an empty one, which has its own message. Only
  // the start is compared, as the parser's own text follows.
  EXPECT_TRUE(parse(K::OpenAiChat, "{}")
                  .error()
                  .message()
                  .starts_with("serialization error: rez openai chat parse: "));

  // Text parts are joined with a line break, and reasoning and function calls are collected from
  // their own items in the same output list. The reply has no finish reason, and none is made up
  // for it.
  auto responses = parse(K::OpenAiResponses, R"({"output":[
      {"type":"message","content":[{"type":"output_text","text":"A"},{"type":"output_text","text":"B"}]},
      {"type":"reasoning","content":[{"text":"think"}]},
      {"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":1}"}]})");
  ASSERT_TRUE(responses);
  EXPECT_EQ(responses->content, "A\nB");
  EXPECT_EQ(responses->reasoning->text, "think");
  ASSERT_EQ(responses->tool_calls.size(), 1u);
  EXPECT_EQ(responses->tool_calls[0].arguments, json::Value::parse(R"({"x":1})"));
  EXPECT_FALSE(responses->finish_reason);

  // In a buffered reply the "partial" flag does not matter: the finish reason is still "stop".
  auto prompt = parse(K::AnyLlm, R"({"output":"o","partial":true})");
  EXPECT_EQ(prompt->content, "o");
  EXPECT_EQ(prompt->finish_reason, "stop");
  // An error field wins over output that is present beside it.
  EXPECT_EQ(parse(K::Vision, R"({"output":"o","error":"bad"})").error().message(),
            "request failed: rez: bad");
  EXPECT_FALSE(parse(K::AnyLlm, R"({"request_id":"r"})")->content);
}

// The short poll interval keeps the queued test from waiting long between status requests. With no
// kind given, the provider uses its default endpoint, OpenAI chat.
std::shared_ptr<RezProvider> provider(const HttpTestServer& server,
                                      std::optional<LlmEndpointKind> kind) {
  RezOptions o;
  o.api_key = "rk";
  o.base_url = server.url("/q");
  o.sync_base_url = server.url("/s");
  o.endpoint = kind;
  o.poll_interval = 10ms;
  return RezProvider::create(std::move(o)).value();
}

llm::CompletionRequest hello() {
  llm::CompletionRequest r;
  r.messages = {message(llm::Role::User, std::string("hello"))};
  return r;
}

TEST(RezCompletion, QueuedPromptAndSyncResponses) {
  HttpTestServer server;
  // The queue takes three steps: the POST returns an id, the status path under that id is polled
  // until it says COMPLETED, and the answer is then fetched from the path without "status".
  server.route("POST", "/q/rez-ai/any-llm", Reply::json(200, R"({"request_id":"r1"})"));
  server.route("GET", "/q/rez-ai/any-llm/requests/r1/status",
               Reply::json(200, R"({"status":"COMPLETED"})"));
  server.route("GET", "/q/rez-ai/any-llm/requests/r1",
               Reply::json(200, R"({"output":"hi there"})"));
  // The provider is a temporary, which lives until the end of this full expression. That is enough
  // because complete blocks until the operation is done; a call that merely started the work would
  // be left with a dangling reference.
  auto queued = complete(*provider(server, LlmEndpointKind::AnyLlm), hello());
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->content, "hi there");
  EXPECT_EQ(queued->model, "anthropic/claude-sonnet-4.5");
  EXPECT_TRUE(queued->timing->total_ms);
  // The first request is the one that submits the job; the status and result requests come after
  // it.
  EXPECT_EQ(
      json::Value::parse(server.requests().at(0).body),
      json::Value::parse(R"({"model":"anthropic/claude-sonnet-4.5","prompt":"User: hello"})"));

  server.route(
      "POST", "/s/openrouter/router/openai/v1/responses",
      Reply::json(
          200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"R"}]}]})"));
  auto sync = complete(*provider(server, LlmEndpointKind::OpenAiResponses), hello());
  ASSERT_TRUE(sync) << sync.error().message();
  EXPECT_EQ(sync->content, "R");
  // A synchronous call has no time in a queue, so the execution time is the whole time.
  EXPECT_EQ(sync->timing->execution_ms, sync->timing->total_ms);

  server.route("POST", "/s/openrouter/router/openai/v1/responses",
               Reply::json(500, "not json at all"));
  auto failed = complete(*provider(server, LlmEndpointKind::OpenAiResponses), hello());
  ASSERT_FALSE(failed);
  // The body is not JSON, yet the error must stay an HTTP error and not become a parse error that
  // hides the status.
  EXPECT_EQ(failed.error().kind(), llm::ErrorKind::ProviderHttp);

  // The embeddings endpoint cannot complete a chat, so the call ends as unsupported; no route is
  // scripted for it.
  auto embeddings = complete(*provider(server, LlmEndpointKind::OpenAiEmbeddings), hello());
  ASSERT_FALSE(embeddings);
  EXPECT_EQ(embeddings.error().kind(), llm::ErrorKind::Unsupported);
}

TEST(RezCompletion, SyncChatCompleteStreamAndAuthFailure) {
  // The default endpoint: OpenAI chat on the synchronous root, with the key on every request.
  HttpTestServer server;
  const std::string path = "/s/openrouter/router/openai/v1/chat/completions";
  server.route(
      "POST", path,
      Reply::json(200, R"({"id":"c","model":"anthropic/claude-sonnet-4.5","choices":[)"
                       R"({"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})"));
  auto done = complete(*provider(server, std::nullopt), hello());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->content, "hi");
  EXPECT_TRUE(done->timing->total_ms);
  EXPECT_EQ(server.requests().back().header("authorization"), "Key rk");
  EXPECT_EQ(json::Value::parse(server.requests().back().body)["model"],
            "anthropic/claude-sonnet-4.5");

  Reply chunks;
  chunks.headers = {{"Content-Type", "text/event-stream"}};
  chunks.chunks = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n\n",
      "data: [DONE]\n\n"};
  // Replaces the buffered reply on the same path: for OpenAI chat, streaming differs only in the
  // body's "stream" field, not in the URL.
  server.route("POST", path, chunks);
  auto items = stream_all(*provider(server, std::nullopt), hello());
  ASSERT_TRUE(items) << items.error().message();
  std::string text;
  for (const auto& i : *items) {
    ASSERT_TRUE(i) << i.error().message();
    // The delta is optional, since an item may carry no text, so a missing one counts as nothing.
    text += i->delta.value_or("");
  }
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(json::Value::parse(server.requests().back().body)["stream"], true);

  // A refused key is an authentication error on both routes.
  server.route("POST", path, Reply::json(401, R"({"error":"no"})"));
  auto refused = complete(*provider(server, std::nullopt), hello());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), llm::ErrorKind::Auth);
  auto refused_stream = stream_all(*provider(server, std::nullopt), hello());
  ASSERT_FALSE(refused_stream);
  EXPECT_EQ(refused_stream.error().kind(), llm::ErrorKind::Auth);
}

TEST(RezStreaming, PromptAndResponsesEvents) {
  HttpTestServer server;
  Reply prompt;
  prompt.headers = {{"Content-Type", "text/event-stream"}};
  // Cumulative answers, CRLF line ends, a multi-line event and a character split across pieces.
  prompt.chunks = {"data: {\"output\":\"Hé\",\"partial\":true}\r\n\r\n",
                   "data: {\"output\":\"H\xC3\xA9\xC3",
                   "\xA9\",\"partial\":true}\n\ndata: {\"output\":\"Héé!\",\"partial\":false}\n\n"};
  // The prompt routes stream from a path of their own ending in /stream, on the synchronous root.
  server.route("POST", "/s/rez-ai/any-llm/stream", prompt);
  auto items = stream_all(*provider(server, LlmEndpointKind::AnyLlm), hello());
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> got;
  for (const auto& i : *items) got.push_back(describe(i));
  // Each event repeats the whole answer so far, and only the new end is passed on: after "Hé", the
  // answer "Héé" gives "é", and "Héé!" gives "!". The event with partial false also brings the
  // finish.
  EXPECT_EQ(got, (std::vector<std::string>{"text:Hé;", "text:é;", "text:!;finish:stop;"}));

  Reply responses;
  responses.headers = {{"Content-Type", "text/event-stream"}};
  responses.chunks = {
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n",
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\","
      "\"call_id\":\"c\",\"name\":\"f\",\"arguments\":\"{}\"}}\n\n",
      "data: {\"type\":\"response.completed\"}\n\n"};
  server.route("POST", "/s/openrouter/router/openai/v1/responses", responses);
  auto r = stream_all(*provider(server, LlmEndpointKind::OpenAiResponses), hello());
  ASSERT_TRUE(r) << r.error().message();
  got.clear();
  for (const auto& i : *r) got.push_back(describe(i));
  // These events carry real deltas, so nothing is subtracted. The finished function call becomes
  // an item of its own, and response.completed gives the finish.
  EXPECT_EQ(got, (std::vector<std::string>{"text:a;", "tool:c,f,{};", "finish:stop;"}));
  EXPECT_EQ(json::Value::parse(server.requests().back().body)["stream"], true);

  Reply broken;
  broken.headers = {{"Content-Type", "text/event-stream"}};
  broken.chunks = {"data: {\"error\":\"overloaded\"}\n\n"};
  server.route("POST", "/s/rez-ai/any-llm/stream", broken);
  auto e = stream_all(*provider(server, LlmEndpointKind::AnyLlm), hello());
  // The server answers 200, so opening succeeds; the error event arrives as the one and only item.
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ(describe(e->at(0)), "error:request failed: rez: overloaded");
}

}  // namespace
}  // namespace vornex::providers::rez

namespace vornex::providers::rez {
namespace {

TEST(RezReplies, UsageAliases) {
  // Puts the given usage object into the smallest chat reply that parses, so a failure below comes
  // from the usage.
  auto usage = [](const char* u) {
    return parse_llm_response(
        {K::OpenAiChat}, "m",
        json::Value::parse(std::string(R"({"choices":[{"message":{}}],"usage":)") + u + "}"));
  };
  auto aliased = usage(R"({"input_tokens":5,"output_tokens":7,"completion_tokens_details":{}})");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->usage->prompt_tokens, 5u);
  EXPECT_EQ(aliased->usage->completion_tokens, 7u);
  EXPECT_EQ(aliased->usage->total_tokens, 12u);
  // A total that is given is kept as it is: 10 here, although the only count beside it is 3.
  EXPECT_EQ(usage(R"({"prompt_tokens":3,"total_tokens":10})")->usage->total_tokens, 10u);
  // prompt_tokens and input_tokens are two names for one count, so a reply with both is refused
  // instead of one being picked.
  EXPECT_FALSE(usage(R"({"prompt_tokens":1,"input_tokens":2})"));
  // An explicit null for reasoning_tokens is refused, whereas leaving the field out, as in the
  // first case, is accepted.
  EXPECT_FALSE(usage(R"({"completion_tokens_details":{"reasoning_tokens":null}})"));
}

}  // namespace
}  // namespace vornex::providers::rez
