// Message texts of the fourteen error kinds, the retry decision and the provider-HTTP builders.
#include "llm/error.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

// The provider, status and endpoint are fixed, so the expected texts differ only in the body, the
// detail and the request ID. The retry delay is left at its default.
ProviderHttpError http(std::string body, std::optional<std::string> detail = {},
                       std::optional<std::string> request_id = {}) {
  ProviderHttpError r;
  r.provider = "openai";
  r.status = 404;
  r.endpoint = "https://api.example/v1/chat";
  r.raw_body = std::move(body);
  r.detail = std::move(detail);
  r.request_id = std::move(request_id);
  return r;
}

TEST(VornexError, MessageTextOfEveryKind) {
  // "é" is two bytes: 300 of them must be cut at 200 characters, never inside one.
  std::string wide;
  // The text is 600 bytes long and the expected cut is 400, so a limit counted in bytes would fail
  // the comparison.
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  std::string wide200;
  for (int i = 0; i < 200; ++i) wide200 += "\xC3\xA9";

  struct Case {
    VornexError error;
    std::string text;
    ErrorKind kind;
  };
  // Several cases carry extra data that must stay out of the text: the status 503 of the provider
  // error, the body "ignored" once a detail exists, and strings such as "io error 104", "trace",
  // "magic" and "stack". A delay of 0 is still printed for a timeout, whereas a rate limit without
  // a delay drops that part of the text.
  const Case cases[] = {
      {VornexError::auth("bad key"), "authentication failed: bad key", ErrorKind::Auth},
      {VornexError::rate_limit(std::nullopt), "rate limited", ErrorKind::RateLimit},
      {VornexError::rate_limit(1500), "rate limited: retry after 1500ms", ErrorKind::RateLimit},
      {VornexError::timeout(0), "timed out after 0ms", ErrorKind::Timeout},
      {VornexError::provider("groq", "overloaded", 503), "groq error: overloaded",
       ErrorKind::Provider},
      {VornexError::provider_http(http("ignored", "no such model", "req-1")),
       "openai HTTP 404 at https://api.example/v1/chat: no such model (request-id=req-1)",
       ErrorKind::ProviderHttp},
      {VornexError::provider_http(http(std::string(300, 'x'))),
       "openai HTTP 404 at https://api.example/v1/chat: " + std::string(200, 'x'),
       ErrorKind::ProviderHttp},
      {VornexError::provider_http(http(wide)),
       "openai HTTP 404 at https://api.example/v1/chat: " + wide200, ErrorKind::ProviderHttp},
      {VornexError::provider_http(http("")),
       "openai HTTP 404 at https://api.example/v1/chat: ", ErrorKind::ProviderHttp},
      {VornexError::validation("empty messages"), "invalid input: empty messages",
       ErrorKind::Validation},
      {error::ContentPolicy{"blocked"}, "content policy violation: blocked",
       ErrorKind::ContentPolicy},
      {error::Unsupported{"audio"}, "unsupported: audio", ErrorKind::Unsupported},
      {VornexError::serialization("bad json"), "serialization error: bad json",
       ErrorKind::Serialization},
      {error::Request{"connection reset", "io error 104"}, "request failed: connection reset",
       ErrorKind::Request},
      {CompletionFailure{CompletionFailure::Kind::NoContent, {}},
       "completion error: model returned no content", ErrorKind::Completion},
      {CompletionFailure{CompletionFailure::Kind::ModelNotFound, "gpt-9"},
       "completion error: model not found: gpt-9", ErrorKind::Completion},
      {CompletionFailure{CompletionFailure::Kind::InvalidResponse, "no choices"},
       "completion error: invalid response: no choices", ErrorKind::Completion},
      {CompletionFailure{CompletionFailure::Kind::Stream, "eof"},
       "completion error: stream error: eof", ErrorKind::Completion},
      {ComputeFailure{ComputeFailure::Kind::JobFailed, "oom", "trace", true},
       "compute error: job failed: oom", ErrorKind::Compute},
      {ComputeFailure{ComputeFailure::Kind::JobCancelled}, "compute error: job cancelled",
       ErrorKind::Compute},
      {ComputeFailure{ComputeFailure::Kind::QuotaExceeded, "gpu hours"},
       "compute error: quota exceeded: gpu hours", ErrorKind::Compute},
      {MediaFailure{MediaFailure::Kind::InvalidMedia, "not a png", "magic"},
       "media error: invalid media: not a png", ErrorKind::Media},
      {MediaFailure{MediaFailure::Kind::MediaTooLarge, {}, {}, 20000000, 10485760},
       "media error: media too large: 20000000 bytes (max 10485760)", ErrorKind::Media},
      {error::Tool{"handler raised", "stack"}, "tool error: handler raised", ErrorKind::Tool},
  };
  for (const auto& c : cases) {
    // The text is compared first and then used to label a kind mismatch, so a failing row can be
    // found without an index.
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
  // Pins the numeric value of the last kind: fourteen kinds counted from 0 end at 13. Inserting or
  // removing a kind before it shifts the number and fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::Tool), 13);
}

TEST(VornexError, CopiesOwnTheirHttpRecord) {
  VornexError a = VornexError::provider_http(http("body"));
  VornexError b = a;
  // This compares the addresses of the two records and the next line compares their contents. A
  // copy that shared the record would pass the second check but fail this one.
  EXPECT_NE(a.provider_http(), b.provider_http());
  EXPECT_EQ(*a.provider_http(), *b.provider_http());
}

TEST(FormatProviderHttpTail, DetailBodyAndRequestId) {
  // The detail replaces the body when there is one; otherwise the body is shown. The request ID is
  // added after whichever was chosen.
  EXPECT_EQ(format_provider_http_tail("body", std::nullopt, std::nullopt), "body");
  EXPECT_EQ(format_provider_http_tail("body", std::string("detail"), std::nullopt), "detail");
  EXPECT_EQ(format_provider_http_tail("body", std::nullopt, std::string("r1")),
            "body (request-id=r1)");
  // Characters, not bytes: 199 ASCII and then a four-byte character makes 200.
  const std::string body = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "tail";
  // The emoji is character 200 and ends at byte 203. It must be kept whole while "tail" is
  // dropped; a cut at 200 bytes would split it after its first byte.
  EXPECT_EQ(format_provider_http_tail(body, std::nullopt, std::nullopt),
            std::string(199, 'a') + "\xF0\x9F\x98\x80");
}

TEST(IsRetryable, Table) {
  struct Case {
    VornexError error;
    bool retry;
  };
  // Sets nothing but the status, so the retry decision for these cases rests on that number alone.
  auto http_status = [](std::uint16_t status) {
    ProviderHttpError r;
    r.status = status;
    return VornexError::provider_http(r);
  };
  // A provider error without a status counts as retryable, while with one the status decides: 500
  // is retried and 400 is not. For HTTP errors 429 is retried although it is a 4xx status. The two
  // failed jobs differ only in their flag, which shows that the flag decides and not the kind of
  // failure.
  const Case cases[] = {
      {VornexError::rate_limit(std::nullopt), true},
      {VornexError::timeout(10), true},
      {VornexError::request("reset"), true},
      {VornexError::provider("p", "m"), true},
      {VornexError::provider("p", "m", 500), true},
      {VornexError::provider("p", "m", 400), false},
      {http_status(429), true},
      {http_status(503), true},
      {http_status(404), false},
      {ComputeFailure{ComputeFailure::Kind::JobFailed, "x", {}, true}, true},
      {ComputeFailure{ComputeFailure::Kind::JobFailed, "x", {}, false}, false},
      {ComputeFailure{ComputeFailure::Kind::JobCancelled}, false},
      {VornexError::auth("x"), false},
      {VornexError::validation("x"), false},
      {error::Tool{"x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable(c.error), c.retry) << c.error.message();
  // A retry delay can come from a rate limit or from an HTTP record. A timeout is retryable too,
  // but its own duration must not be mistaken for a delay to wait.
  EXPECT_EQ(retry_after_ms(VornexError::rate_limit(7)), 7u);
  ProviderHttpError r;
  r.retry_after_ms = 9;
  EXPECT_EQ(retry_after_ms(VornexError::provider_http(r)), 9u);
  EXPECT_EQ(retry_after_ms(VornexError::timeout(1)), std::nullopt);
}

TEST(ParseRetryAfterHeader, Table) {
  struct Case {
    HttpHeaders headers;
    std::optional<std::uint64_t> ms;
  };
  // The value is read as seconds and returned in milliseconds, so 1.5 becomes 1500 and 0.0004,
  // which is 0.4 ms, becomes 0. A number too large for 64 bits stops at the maximum. Negative,
  // infinite and NaN values, a leading space and the date form give nothing. Names match in any
  // letter case but only as a whole. The first matching header settles the result: after "x" the
  // valid "5" is not tried.
  const Case cases[] = {
      {{{"Retry-After", "120"}}, 120000},
      {{{"RETRY-AFTER", "1.5"}}, 1500},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-0"}}, 0},
      {{{"retry-after", "0.0004"}}, 0},
      {{{"retry-after", "-1"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "NaN"}}, std::nullopt},
      {{{"retry-after", " 5"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "1e30"}}, 18446744073709551615ull},
      {{{"retry-after", "x"}, {"retry-after", "5"}}, std::nullopt},
      {{{"x-retry-after", "5"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The label is the first header's value; the check for an empty list keeps the last case from
    // indexing into nothing.
    EXPECT_EQ(parse_retry_after_header(c.headers), c.ms)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(ExtractRequestId, EarliestPassWins) {
  // The preferred name wins over the position in the list: "b" is returned although X-Request-ID
  // comes first. A search that took the first header with any accepted name would return "a".
  EXPECT_EQ(extract_request_id({{"X-Request-ID", "a"}, {"x-rez-request-id", "b"}}), "b");
  EXPECT_EQ(extract_request_id({{"Request-Id", "c"}}), "c");
  // Names are compared whole, so a longer name that merely begins with an accepted one does not
  // count.
  EXPECT_EQ(extract_request_id({{"x-request-id-extra", "d"}}), std::nullopt);
}

TEST(ProviderHttpErrorFromResponse, CutsLongBodiesAtCharacterBoundary) {
  struct Case {
    std::string body;
    std::string raw;
  };
  const std::string ascii4096(4096, 'a');
  const std::string head4095(4095, 'a');
  // A body of exactly 4096 bytes is kept as it is, and one byte more brings the marker. In the
  // last case the body has 4095 + 3 + 3 = 4101 bytes. The cut moves back to 4095, so the marker
  // counts 6 bytes: the whole three-byte character and "xyz". The marker itself comes on top of
  // the 4096 kept bytes.
  const Case cases[] = {
      {ascii4096, ascii4096},
      {ascii4096 + "b", ascii4096 + " ... [truncated 1 bytes]"},
      // A three-byte character straddling byte 4096 is dropped whole.
      {head4095 + "\xE2\x82\xAC" + "xyz", head4095 + " ... [truncated 6 bytes]"},
  };
  for (const auto& c : cases) {
    VornexError e = provider_http_error_from_response("openai", "/v1/x", 500, {}, c.body);
    // The pointer is null-checked before the next line dereferences it; a fatal assertion is
    // needed because a plain expectation would carry on.
    ASSERT_NE(e.provider_http(), nullptr);
    EXPECT_EQ(e.provider_http()->raw_body, c.raw);
  }
}

TEST(ProviderHttpErrorFromResponse, FillsEveryField) {
  const std::string body = R"({"error":{"message":"quota gone","type":"x"}})";
  VornexError e = provider_http_error_from_response(
      "openai", "https://h/v1", 429, {{"x-request-id", "rid"}, {"Retry-After", "2"}}, body);
  // Must be fatal, because the HTTP record is dereferenced on the next line.
  ASSERT_EQ(e.kind(), ErrorKind::ProviderHttp);
  const ProviderHttpError& r = *e.provider_http();
  EXPECT_EQ(r.provider, "openai");
  EXPECT_EQ(r.endpoint, "https://h/v1");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.request_id, "rid");
  // The header's "2" is in seconds and the field in milliseconds, as in the header table above.
  EXPECT_EQ(r.retry_after_ms, 2000u);
  // The detail is taken from the nested error object, while the raw body below keeps the complete
  // JSON. The message then shows the detail and not the JSON.
  EXPECT_EQ(r.detail, "quota gone");
  EXPECT_EQ(r.raw_body, body);
  EXPECT_EQ(e.message(), "openai HTTP 429 at https://h/v1: quota gone (request-id=rid)");

  // Invalid UTF-8 is still reported, lossily.
  VornexError lossy = provider_http_error_from_response("p", "e", 500, {},
                                                        "a\xFF"
                                                        "b");
  // The lone byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8, and the letters around
  // it survive. The literals are split because "b" is also a hex digit: written together, it would
  // be read as part of the escape before it.
  EXPECT_EQ(lossy.provider_http()->raw_body,
            "a\xEF\xBF\xBD"
            "b");
  // When only a status is known, the record still exists and its body is empty.
  EXPECT_EQ(provider_http_error_from_status("p", "e", 502, {}).provider_http()->raw_body, "");
}

TEST(ErrorDetailFromBody, Table) {
  // These cases fix the order of preference: "detail" before "message", "message" before "error",
  // whatever else the object holds. An "error" may be a string itself or an object with its own
  // "message".
  EXPECT_EQ(error_detail_from_body(R"({"detail":"d","message":"m"})"), "d");
  EXPECT_EQ(error_detail_from_body(R"({"message":"m","error":"e"})"), "m");
  EXPECT_EQ(error_detail_from_body(R"({"error":"e"})"), "e");
  EXPECT_EQ(error_detail_from_body(R"({"error":{"message":"em"}})"), "em");
  // A field of the wrong type is not converted to text; the number 5 gives no detail.
  EXPECT_EQ(error_detail_from_body(R"({"detail":5})"), std::nullopt);
  // Bodies that are not JSON, such as a proxy's HTML page, give no detail. The error message then
  // falls back to the raw body, as the tail formatting test shows.
  EXPECT_EQ(error_detail_from_body("<html>502</html>"), std::nullopt);
  EXPECT_EQ(error_detail_from_body(""), std::nullopt);
  // Nesting beyond the reader's limit is no error body, and no crash.
  EXPECT_EQ(error_detail_from_body(std::string(100000, '[')), std::nullopt);
}

}  // namespace
}  // namespace vornex::llm
