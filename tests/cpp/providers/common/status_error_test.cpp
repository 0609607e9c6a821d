// Failure statuses of the Anthropic and Gemini services and the errors they become.
#include "providers/common/status_error.h"

#include <gtest/gtest.h>

namespace vornex::providers {
namespace {

// Turns a failure status, its headers and an optional body into an error, and compares the kind
// and the full message. 401 and 403 become Auth, 404 becomes Completion and 429 becomes RateLimit.
// The other statuses tested become ProviderHttp, with the provider, status and endpoint followed
// by the body's detail, or by the raw body if it has none. A missing body stands for a streamed
// call, where a 404 shows the last argument in its place.
TEST(HostedStatusError, Table) {
  // The header is in seconds and the error in milliseconds, so "2" gives 2000ms. This spelling and
  // the lower-case one below must both be found.
  const llm::HttpHeaders retry = {{"Content-Type", "application/json"}, {"Retry-After", "2"}};
  // Parsing this as a whole number would lose the half second; the expected wait is 1500ms.
  const llm::HttpHeaders fraction = {{"retry-after", "1.5"}};
  // A date is not converted into a wait: the error is still RateLimit but carries no time.
  const llm::HttpHeaders date = {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  const llm::HttpHeaders ids = {{"X-Request-Id", "req-7"}};
  const std::string endpoint = "http://127.0.0.1:9/v1/messages";
  struct Case {
    const char* name;
    std::uint16_t status;
    llm::HttpHeaders headers;
    std::optional<std::string_view> body;
    llm::ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"401", 401, {}, "{}", llm::ErrorKind::Auth, "authentication failed: authentication failed"},
      {"403 streamed",
       403,
       {},
       std::nullopt,
       llm::ErrorKind::Auth,
       "authentication failed: authentication failed"},
      {"404 carries the body",
       404,
       {},
       "no such model \xff",
       llm::ErrorKind::Completion,
       "completion error: model not found: no such model \xEF\xBF\xBD"},
      {"404 streamed",
       404,
       {},
       std::nullopt,
       llm::ErrorKind::Completion,
       "completion error: model not found: streaming error"},
      {"429 with Retry-After", 429, retry, "{}", llm::ErrorKind::RateLimit,
       "rate limited: retry after 2000ms"},
      {"429 with a fraction", 429, fraction, std::nullopt, llm::ErrorKind::RateLimit,
       "rate limited: retry after 1500ms"},
      {"429 with a date", 429, date, "{}", llm::ErrorKind::RateLimit, "rate limited"},
      {"429 without the header", 429, {}, "{}", llm::ErrorKind::RateLimit, "rate limited"},
      {"500 with the detail and the request id", 500, ids,
       R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
       llm::ErrorKind::ProviderHttp,
       "anthropic HTTP 500 at " + endpoint + ": Internal server error (request-id=req-7)"},
      {"529 without a detail shows the body",
       529,
       {},
       "overloaded",
       llm::ErrorKind::ProviderHttp,
       "anthropic HTTP 529 at " + endpoint + ": overloaded"},
      {"a detail that is not text means none",
       400,
       {},
       R"({"detail":[{"loc":"x"}],"message":"M"})",
       llm::ErrorKind::ProviderHttp,
       "anthropic HTTP 400 at " + endpoint + ": {\"detail\":[{\"loc\":\"x\"}],\"message\":\"M\"}"},
      {"502 streamed: no body read",
       502,
       {},
       std::nullopt,
       llm::ErrorKind::ProviderHttp,
       "anthropic HTTP 502 at " + endpoint + ": "},
  };
  for (const auto& c : cases) {
    const llm::VornexError e =
        hosted_status_error("anthropic", endpoint, c.status, c.headers, c.body, "streaming error");
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    if (e.kind() == llm::ErrorKind::ProviderHttp) {
      EXPECT_EQ(e.provider_http()->status, c.status);
    }
  }
}

// The recorded endpoint stops before "?alt=sse" but keeps the part after the colon in the path.
// The wait is kept for a 503 too, not just for a 429: "3" becomes 3000 ms. Such an error counts as
// retryable.
TEST(HostedStatusError, EndpointWithoutItsQuery) {
  const llm::VornexError e = hosted_status_error(
      "gemini", "http://127.0.0.1:9/v1beta/models/m:streamGenerateContent?alt=sse", 503,
      {{"retry-after", "3"}}, std::nullopt, "model not found");
  ASSERT_TRUE(e.provider_http());
  EXPECT_EQ(e.provider_http()->endpoint,
            "http://127.0.0.1:9/v1beta/models/m:streamGenerateContent");
  EXPECT_EQ(e.provider_http()->retry_after_ms, 3000u);
  EXPECT_TRUE(llm::is_retryable(e));
}

}  // namespace
}  // namespace vornex::providers
