// The custom provider's engine side: the placeholder's unsupported operations, the OpenAI-compatible
// dispatch against a scripted server (an empty key still presented, query parameters), the
// completion defaults on its way, and copies with a retry configuration sharing the dispatch.
#include "providers/custom/provider.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/run.h"

namespace vornex::providers::custom {
namespace {

using testing::complete;
using testing::run;
using testing::stream_all;
using vornex::testing::HttpTestServer;
using vornex::testing::Reply;

constexpr const char* kReply =
    R"({"id":"x","object":"chat.completion","model":"served","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";

llm::CompletionRequest user(std::string text) {
  llm::ChatMessage m;
  m.role = llm::Role::User;
  m.content = std::move(text);
  return llm::CompletionRequest({m});
}

openai::OpenAiCompatConfig config_at(const HttpTestServer& server) {
  openai::OpenAiCompatConfig c;
  c.provider_name = "gw";
  c.base_url = server.url("/v1");
  c.default_model = "default-m";
  c.query_params = {{"api-version", "1"}};
  c.auth_header_for_empty_key = true;
  return c;
}

TEST(PlaceholderDispatch, ServesNothing) {
  CustomProvider provider(std::make_shared<const PlaceholderDispatch>("x"), {});
  EXPECT_EQ(provider.model_id(), "x");
  EXPECT_EQ(provider.dispatch()->provider_id(), "x");
  EXPECT_FALSE(provider.http_client());
  EXPECT_FALSE(provider.retry_config());
  auto completed = complete(provider, user("q"));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().kind(), llm::ErrorKind::Unsupported);
  EXPECT_EQ(completed.error().message(), not_implemented("complete").message());
  auto streamed = stream_all(provider, user("q"));
  ASSERT_FALSE(streamed);
  EXPECT_NE(streamed.error().message().find("CustomProvider::stream not implemented"), std::string::npos);
  auto embedded = run(provider.embed({"a"}));
  ASSERT_FALSE(embedded);
  EXPECT_NE(embedded.error().message().find("CustomProvider::embed not implemented"), std::string::npos);
}

TEST(OpenAiCompatDispatch, CompletesAndStreamsWithTheConfiguredHeaders) {
  HttpTestServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, kReply));
  CustomProviderPtr provider = openai_compat("mine", config_at(server));
  EXPECT_EQ(provider->model_id(), "default-m");
  EXPECT_EQ(provider->dispatch()->provider_id(), "mine");
  ASSERT_TRUE(provider->protocol().openai);

  auto response = complete(*provider, user("q"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "hi");
  auto got = server.requests().at(0);
  // The configured method even without a key; the server trims the value's trailing space.
  EXPECT_EQ(got.header("authorization"), "Bearer");
  EXPECT_EQ(got.query, "api-version=1");
  EXPECT_NE(got.body.find("\"model\":\"default-m\""), std::string::npos);

  auto embedded = run(provider->embed({"a"}));
  ASSERT_FALSE(embedded);
  EXPECT_EQ(embedded.error().kind(), llm::ErrorKind::Unsupported);
  EXPECT_EQ(server.request_count(), 1u);  // nothing sent for it
}

TEST(OpenAiCompatDispatch, ClientsAndRetryCopies) {
  HttpTestServer server;
  CustomProviderPtr a = openai_compat("a", config_at(server));
  CustomProviderPtr b = openai_compat("b", config_at(server));
  EXPECT_EQ(a->http_client(), a->http_client());
  EXPECT_NE(a->http_client(), b->http_client());
  core::RetryConfig retry;
  retry.max_retries = 7;
  auto copy = a->with_retry_config(retry);
  EXPECT_EQ(copy->dispatch(), a->dispatch());
  ASSERT_TRUE(copy->retry_config());
  EXPECT_EQ(copy->retry_config()->max_retries, 7u);
  EXPECT_FALSE(a->retry_config());
}

}  // namespace
}  // namespace vornex::providers::custom
