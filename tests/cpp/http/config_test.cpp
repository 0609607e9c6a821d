// The client configuration: defaults, the unlimited factory and the debug form.
#include "http/client.h"
#include "http/platform_client.h"

#include <gtest/gtest.h>

namespace vornex::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpClientConfig, DebugForm) {
  struct Case {
    HttpClientConfig config;
    const char* text;
  };
  const Case cases[] = {
      {HttpClientConfig{},
       "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }"},
      {HttpClientConfig::unlimited(),
       "HttpClientConfig { request_timeout: None, connect_timeout: None, user_agent: None }"},
      {HttpClientConfig{1500ms, 250ms, "vx/1 \"q\""},
       "HttpClientConfig { request_timeout: Some(1.5s), connect_timeout: Some(250ms), user_agent: "
       "Some(\"vx/1 \\\"q\\\"\") }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.config.debug(), c.text);
}

TEST(PlatformHttpClient, ConfigIsTheOneItWasBuiltWith) {
  // A user agent that cannot be a header value is not sent, but the config still shows it.
  for (HttpClientConfig config : {HttpClientConfig{}, HttpClientConfig::unlimited(),
                                  HttpClientConfig{2s, std::nullopt, "bad\nagent"}}) {
    auto client = build_platform_http_client(config);
    EXPECT_EQ(client->config(), config);
    EXPECT_NE(client->debug().find(config.debug()), std::string::npos);
  }
}

TEST(HttpMethod, WireNames) {
  EXPECT_EQ(method_name(HttpMethod::Get), "GET");
  EXPECT_EQ(method_name(HttpMethod::Post), "POST");
  EXPECT_EQ(method_name(HttpMethod::Put), "PUT");
  EXPECT_EQ(method_name(HttpMethod::Delete), "DELETE");
  EXPECT_EQ(method_name(HttpMethod::Patch), "PATCH");
}

}  // namespace
}  // namespace vornex::http
