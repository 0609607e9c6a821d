// Catalogue fetches against a local server: registrations, counts, statuses and the error texts.
#include "pricing/catalogue.h"

#include <gtest/gtest.h>

#include "http/platform_client.h"
#include "support/http_server.h"

namespace vornex::pricing {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::Reply;

// Blocks on asynchronous price fetches and checks what they return and what they leave in the
// shared model price registry. The tests that serve documents set routes on a local server, pass
// the fetch to run(), then look prices up by model id. That registry outlives a single test, so a
// test here works with ids of its own or puts back the baseline price it replaced. URL building is
// checked apart from any fetch, because it decides which ids may be requested at all.
template <typename T>
T run(rt::awaitable<T> op) {
  // The timeout adds an outer layer to the result: an empty value means the 20 s limit passed,
  // while a failed fetch still arrives inside it for the test to inspect. Without the limit a
  // hanging fetch would block the whole test run.
  auto out = rt::shared_runtime().block_on(rt::timeout(20s, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

// Prices may be an object with named fields or an array read by position, the fourth place being
// the per-second price; a null there leaves the optional price unset. Unknown fields such as extra
// are skipped.
TEST(Catalogue, RefreshRegistersEveryModel) {
  HttpTestServer server;
  server.route("GET", "/api/pricing.json",
               Reply::json(200, R"({"version": 3, "models": {
                 "Acme/Cat-One-2024-01-02": {"input_per_million": 1, "output_per_million": 2.5, "extra": [1]},
                 "cat-two": [3.0, 4.0, 0.05, null]}})"));
  const auto count = run(refresh_default_with_url(server.url("/api/pricing.json")));
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 2u);
  // Acme/Cat-One-2024-01-02 is found as cat-one because registration drops the vendor prefix and
  // the date and lowers the case. Lookup normalises its argument too, so CAT-TWO finds cat-two.
  EXPECT_EQ(lookup_model_pricing("cat-one"), (PricingEntry{1.0, 2.5}));
  EXPECT_EQ(lookup_model_pricing("CAT-TWO"), (PricingEntry{3.0, 4.0, 0.05, std::nullopt}));
  // This has to be an ASSERT: the next lines index the first request and must not run on an empty
  // list.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_TRUE(server.requests()[0].body.empty());
}

TEST(Catalogue, LaterIdsWinInDocumentOrder) {
  // Three ids that normalise to one key, and one id repeated: counted once, last value kept at its first place.
  HttpTestServer server;
  server.route("GET", "/c", Reply::json(200, R"({"models": {
      "order-key": {"input_per_million": 1, "output_per_million": 1},
      "vendor/Order-Key": {"input_per_million": 2, "output_per_million": 2},
      "order-key": {"input_per_million": 9, "output_per_million": 9},
      "order-key-20250101": {"input_per_million": 3, "output_per_million": 3}}})"));
  const auto count = run(refresh_default_with_url(server.url("/c")));
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // The count is of distinct ids as written, not of registry keys: order-key, vendor/Order-Key and
  // order-key-20250101 make 3, although they share one key.
  EXPECT_EQ(*count, 3u);
  // Registration follows the document: 9 is stored first (the repeated id keeps its first place),
  // then 2, then 3, so 3 remains. Repeating the refresh would expose an order that varies between
  // runs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(refresh_default_with_url(server.url("/c"))).has_value());
    EXPECT_EQ(lookup_model_pricing("order-key")->input_per_million, 3.0);
  }
  // The parser's own output shows the rule without the registry: b opens the list, and its second
  // value, 3, replaces the first one in place, so a stays second.
  const auto parsed = parse_pricing_catalogue(
      R"({"models": {"b": [1, 1, null, null], "a": [2, 2, null, null], "b": [3, 3, null, null]}})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].first, "b");
  EXPECT_EQ((*parsed)[0].second.input_per_million, 3.0);
  EXPECT_EQ((*parsed)[1].first, "a");
}

TEST(Catalogue, OverridesBaseline) {
  HttpTestServer server;
  // The root may also be an array, whose first element stands where the models field would. The id
  // normalises to gpt-4o, a key the baseline table already holds.
  server.route("GET", "/c", Reply::json(200, R"([{"OpenAI/GPT-4o-2024-08-06": {"input_per_million": 7, "output_per_million": 8}}])"));
  // Taken before the refresh, because the baseline price is needed again at the end: other tests
  // in the same process may look up gpt-4o.
  const auto before = lookup_model_pricing("gpt-4o");
  ASSERT_TRUE(run(refresh_default_with_url(server.url("/c"))).has_value());
  EXPECT_EQ(lookup_model_pricing("gpt-4o"), (PricingEntry{7.0, 8.0}));
  register_model_pricing("gpt-4o", *before);
}

TEST(Catalogue, FailuresLeaveTheRegistryAsItWas) {
  HttpTestServer server;
  // The witness for the whole table: documents below that name kept-model offer other prices, so
  // an entry registered before the fault was noticed would change 5 and 6.
  register_model_pricing("kept-model", {5.0, 6.0});
  struct Case {
    const char* path;
    Reply reply;
    llm::ErrorKind kind;
    // Start of the expected error text. A case that leaves it empty is expected to succeed, and
    // its kind is then not looked at.
    std::string message_start;
  };
  // Needed before the table is built, since the HTTP status error quotes the full URL, which
  // depends on the running server.
  const std::string base = server.url("");
  const Case cases[] = {
      {"/empty", Reply::json(200, R"({"models": {}})"), llm::ErrorKind::Completion, ""},
      {"/500", Reply::json(500, R"({"models": {"kept-model": [1, 1, null, null]}})"), llm::ErrorKind::Completion,
       "completion error: invalid response: pricing fetch from " + base + "/500 returned HTTP 500"},
      {"/nomodels", Reply::json(200, R"({"data": {"kept-model": [1, 1, null, null]}})"), llm::ErrorKind::Serialization,
       "serialization error: missing field `models` at line 1 column"},
      {"/noout", Reply::json(200, R"({"models": {"kept-model": {"input_per_million": 1}}})"),
       llm::ErrorKind::Serialization, "serialization error: missing field `output_per_million`"},
      {"/dup", Reply::json(200, R"({"models": {"kept-model": [1, 1, null, null]}, "models": {}})"),
       llm::ErrorKind::Serialization, "serialization error: duplicate field `models`"},
      {"/trailing", Reply::json(200, R"({"models": {"kept-model": [1, 1, null, null]}} x)"), llm::ErrorKind::Serialization,
       "serialization error: trailing characters at line 1 column"},
      {"/notjson", Reply::text(200, "<html>"), llm::ErrorKind::Serialization, "serialization error: "},
  };
  for (const auto& c : cases) server.route("GET", c.path, c.reply);
  for (const auto& c : cases) {
    const auto result = run(refresh_default_with_url(server.url(c.path)));
    if (c.message_start.empty()) {
      ASSERT_TRUE(result.has_value()) << c.path;
      // A catalogue without models is no error; it just registers nothing.
      EXPECT_EQ(*result, 0u);
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error().kind(), c.kind) << c.path;
      // Only the start is compared, so the column number and the JSON parser's own wording can
      // differ without breaking the test.
      EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << c.path << ": " << result.error().message();
    }
    // Placed after both branches, so it also proves that a successful refresh with no models does
    // not clear earlier entries.
    EXPECT_EQ(lookup_model_pricing("kept-model"), (PricingEntry{5.0, 6.0})) << c.path;
  }
}

TEST(Catalogue, TransportFailureIsTheClientError) {
  // A port nobody listens on: connection refused.
  const auto result = run(refresh_default_with_url("http://127.0.0.1:1/api/pricing.json"));
  ASSERT_FALSE(result.has_value());
  // A connection that fails has the kind Request, unlike an HTTP error status, which is reported
  // as Completion in the tests above and below.
  EXPECT_EQ(result.error().kind(), llm::ErrorKind::Request);
  EXPECT_TRUE(result.error().message().starts_with("request failed: ")) << result.error().message();

  // A scheme the client refuses fails the same way every time: the message is the client's own.
  const std::string url = "nope://127.0.0.1/api/pricing.json";
  // Sending the same URL directly gives the reference text. Comparing the two messages keeps this
  // test independent of how the client words its refusal.
  auto client = http::build_platform_http_client({});
  const auto direct = run(client->send(http::HttpRequest{http::HttpMethod::Get, url}));
  ASSERT_FALSE(direct.has_value());
  const auto refused = run(refresh_default_with_url(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), llm::ErrorKind::Request);
  EXPECT_EQ(refused.error().message(), direct.error().message());
}

TEST(Catalogue, FetchOne) {
  HttpTestServer server;
  server.route(
      "GET", "/p/acme/one-model",
      Reply::json(200,
                  R"({"input_per_million": 0.5, "output_per_million": 1.5, "per_second": 0.01})"));
  server.route("GET", "/p/broken", Reply::json(500, "oops"));
  server.route("GET", "/p/bad-body", Reply::json(200, R"({"input_per_million": 1})"));

  // The base followed by the id, its "/" kept as a separator.
  const auto one = run(fetch_one_default_with_url_base(server.url("/p/"), "acme/one-model"));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(*one, (PricingEntry{0.5, 1.5, std::nullopt, 0.01}));
  // The fetched price is registered as well as returned, under the normalised key: acme/one-model
  // becomes one-model.
  EXPECT_EQ(lookup_model_pricing("one-model"), (PricingEntry{0.5, 1.5, std::nullopt, 0.01}));
  EXPECT_EQ(server.requests().back().target, "/p/acme/one-model");

  // A model the server does not have is not a failure. The outer result holds a value and the
  // optional inside it is empty, so callers must check both layers; nothing is registered.
  const auto missing = run(fetch_one_default_with_url_base(server.url("/p/"), "no-such-model"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(lookup_model_pricing("no-such-model").has_value());

  // An HTTP 500, by contrast, is an error that carries the requested URL and the status.
  const auto broken = run(fetch_one_default_with_url_base(server.url("/p/"), "broken"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(),
            "completion error: invalid response: pricing fetch from " + server.url("/p/broken") + " returned HTTP 500");

  const auto bad = run(fetch_one_default_with_url_base(server.url("/p/"), "bad-body"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("serialization error: missing field `output_per_million`"));
  // A body without the output price must not leave a half-filled entry behind.
  EXPECT_FALSE(lookup_model_pricing("bad-body").has_value());
}

// Characters outside letters, digits and - . _ ~ are percent-encoded within a segment. The percent
// sign is encoded too: %2e%2e becomes %252e%252e, so decoding it once gives back the id's text and
// not two dots.
TEST(Catalogue, ModelIdSegmentsAreEscapedButTheSlashSeparates) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "http://h/p/a/b"},
      {"x?y#z", "http://h/p/x%3Fy%23z"},
      {"a/b?x=1", "http://h/p/a/b%3Fx%3D1"},
      {"v/%2e%2e", "http://h/p/v/%252e%252e"},
      {"gpt 4o\n", "http://h/p/gpt%204o%0A"},
      {"Model-1.5_~", "http://h/p/Model-1.5_~"},
      {"a.b/..c", "http://h/p/a.b/..c"},
  };
  for (const auto& [id, url] : cases)
    EXPECT_EQ(model_pricing_url("http://h/p/", id).value(), url) << id;
  // No separator of its own: the base is followed directly by the id.
  EXPECT_EQ(model_pricing_url("http://h/p?id=", "a").value(), "http://h/p?id=a");
  // Ids with an empty, "." or ".." segment are refused, because path resolution could turn them
  // into another address than base plus id. Dots inside a longer segment are fine, as a.b/..c
  // shows above.
  for (const char* id : {"", ".", "..", "../admin", "a/../b", "a/./b", "a//b", "/a", "a/"}) {
    const auto refused = model_pricing_url("http://h/p/", id);
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error().kind(), llm::ErrorKind::Validation);
  }
}

}  // namespace
}  // namespace vornex::pricing
