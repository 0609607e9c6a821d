// Request preparation: query encoding, header checks, and what an invalid request reports.
#include "http/request_build.h"

#include <gtest/gtest.h>

namespace vornex::http::detail {
namespace {

// Fills in only the URL, the query pairs and the headers; whatever else the request holds keeps
// its default, so a test varies just the part it checks.
HttpRequest get(std::string url, QueryPairs query = {}, HttpHeaders headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

TEST(PrepareRequest, QueryPairsAreFormEncodedAndAppended) {
  struct Case {
    std::string url;
    QueryPairs query;
    std::string expected;
  };
  // The first pair is joined with "?" when the URL has no query yet and with "&" when it has one;
  // without pairs the URL stays untouched. A space becomes "+", so a literal "+" must become %2B
  // to stay distinct. Non-ASCII text is escaped byte by byte. Pairs go in front of the fragment,
  // and an empty value still keeps its "=".
  const Case cases[] = {
      {"http://127.0.0.1:8/p?x=1", {}, "http://127.0.0.1:8/p?x=1"},
      {"http://127.0.0.1:8/p", {{"q", "a b"}}, "http://127.0.0.1:8/p?q=a+b"},
      {"http://127.0.0.1:8/p?x=1", {{"a", "1&2"}, {"b", "=/?#"}},
       "http://127.0.0.1:8/p?x=1&a=1%262&b=%3D%2F%3F%23"},
      {"http://127.0.0.1:8/p", {{"k y", "*-._~+"}, {"e", "\xC3\xA9"}},
       "http://127.0.0.1:8/p?k+y=*-._%7E%2B&e=%C3%A9"},
      {"https://h.example/p#frag", {{"a", ""}}, "https://h.example/p?a=#frag"},
  };
  for (const Case& c : cases) {
    auto p = prepare_request(get(c.url, c.query));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->url, c.expected);
  }
}

TEST(PrepareRequest, HeadersKeepOrderAndRepeats) {
  auto p = prepare_request(get("http://h/", {}, {{"X-A", "1"}, {"x-a", "2"}, {"Empty", ""}, {"Content-Type", "a/b"}}));
  ASSERT_TRUE(p);
  // Names are lowercased, but equal names are neither merged nor reordered. A header with an empty
  // value is written with a semicolon in place of the colon.
  EXPECT_EQ(p->header_lines, (std::vector<std::string>{"x-a: 1", "x-a: 2", "empty;", "content-type: a/b"}));
  EXPECT_TRUE(p->has_content_type);
  EXPECT_FALSE(p->has_expect);
}

TEST(PrepareRequest, ForbiddenHeaderBytesAreRefusedWithoutShowingTheValue) {
  struct Case {
    HttpHeaders headers;
    std::string error;
  };
  // The NUL case passes its length of 3 explicitly, because a string built from a plain literal
  // would end at the NUL and hold only a valid "x".
  const Case cases[] = {
      {{{"authorization", "Bearer secret\r\nX-Evil: 1"}}, "builder error: invalid HTTP header value for \"authorization\""},
      {{{"a", "x\ny"}}, "builder error: invalid HTTP header value for \"a\""},
      {{{"a", std::string("x\0y", 3)}}, "builder error: invalid HTTP header value for \"a\""},
      {{{"a", "x\x7Fy"}}, "builder error: invalid HTTP header value for \"a\""},
      {{{"bad name", "v"}}, "builder error: invalid HTTP header name \"bad name\""},
      {{{"", "v"}}, "builder error: invalid HTTP header name \"\""},
      {{{"a:b", "v"}}, "builder error: invalid HTTP header name \"a:b\""},
  };
  for (const Case& c : cases) {
    auto p = prepare_request(get("http://h/", {}, c.headers));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.error);
    // The error may name the header but must not quote its value; the first case carries the word
    // this looks for.
    EXPECT_EQ(p.error().find("secret"), std::string::npos);
  }
  // Tab and bytes from 0x80 are allowed in a request value.
  EXPECT_TRUE(prepare_request(get("http://h/", {}, {{"a", "x\ty \xC3\xA9"}})));
}

TEST(PrepareRequest, UnparsableUrlWithQueryFails) {
  auto p = prepare_request(get("not a url", {{"a", "b"}}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("builder error: ")) << p.error();
}

TEST(HeaderValues, ResponseValuesArePlainAscii) {
  // Tab and "~" (0x7E) pass while 0x7F fails. Unlike request values, which may hold bytes from
  // 0x80, the two bytes of "é" are refused here.
  EXPECT_TRUE(is_plain_header_value("a\tb ~"));
  EXPECT_FALSE(is_plain_header_value("\xC3\xA9"));
  EXPECT_FALSE(is_plain_header_value("a\x7F"));
}

}  // namespace
}  // namespace vornex::http::detail
