// The file-service stores and rez storage against local servers that speak their formats: the
// exact request bytes (boundary replaced by a fixed token), status mapping, round trips.
#include "content/file_stores.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "http/platform_client.h"
#include "run.h"
#include "support/build_paths.h"
#include "support/http_server.h"

namespace vornex::content {
namespace {

using testing::run;
using vornex::testing::HttpTestServer;
using vornex::testing::RecordedRequest;
using vornex::testing::Reply;

// Copies one byte per character. A bare literal turns into a view that stops at its first NUL, so
// data with NULs inside has to come as a std::string built with its length.
Bytes bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// The length 16 is spelled out because the data holds NULs: 8 bytes of PNG signature, 4 of chunk
// length and 4 of chunk name. That is enough for type detection, though it is no complete image.
const Bytes kPng = bytes_of(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));

// Body and hint are taken by value, so they live in the coroutine's frame until the put has
// finished. The store is held by reference and must outlive the operation, which it does when the
// result goes straight into run().
rt::awaitable<Result<ContentHandle>> put(ContentStore& s, ContentBody body, ContentHint hint = {}) {
  Result<ContentHandle> out = co_await s.put(std::move(body), std::move(hint));
  co_return out;
}

/// The body with its boundary (from the Content-Type header) replaced by "BOUNDARY".
std::string normalised_body(const RecordedRequest& r) {
  // The header must hold "boundary=" as its last parameter: the 9 skips that word, and the whole
  // rest of the value is taken as the token. With the header absent the substr throws, which fails
  // the test.
  std::string type = r.header("content-type").value_or("");
  std::string boundary = type.substr(type.find("boundary=") + 9);
  std::string body = r.body;
  // Each search starts again from the front, so the opening, middle and closing delimiters are
  // replaced alike. The loop ends because the token is not empty and does not occur within
  // "BOUNDARY".
  for (std::size_t at; (at = body.find(boundary)) != std::string::npos;)
    body.replace(at, boundary.size(), "BOUNDARY");
  return body;
}

// Read in binary mode so that the CRLF line ends of a multipart body reach the comparison
// unchanged. A file that cannot be opened yields an empty string, so the comparison with a real
// body then fails.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/cpp/content/golden/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Picks the named headers in the order the request sent them, not in the order of `names`, so a
// comparison pins the order too. Names are matched exactly and must be given in lower case. The
// content type is cut at its first ';' because the boundary after it differs from run to run.
std::vector<std::pair<std::string, std::string>> request_headers(
    const RecordedRequest& r, std::initializer_list<std::string_view> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [n, v] : r.headers)
    for (std::string_view want : names)
      if (n == want) out.emplace_back(n, n == "content-type" ? v.substr(0, v.find(';')) : v);
  return out;
}

// --- OpenAI ----------------------------------------------------------------------------------

TEST(OpenAiFilesStoreTest, UploadBytesAndRoundTrip) {
  HttpTestServer server;
  // The served filename differs from the one sent, which lets the check on display_name below tell
  // which of the two ends up in the handle.
  server.route("POST", "/v1/files", Reply::json(200, R"({"id":"file-1","filename":"served.png"})"));
  server.route("GET", "/v1/files/file-1/content", Reply::text(200, "payload"));
  server.route("DELETE", "/v1/files/file-1", Reply::json(200, "{}"));
  // The base URL ends in two slashes on purpose: the recorded path must still be "/v1/files".
  OpenAiFilesStore store("sk-test", server.url("/v1//"), "user_data",
                         http::build_platform_http_client({}));
  // The quote and the backslash in the name would break a quoted header parameter if sent raw; the
  // golden body pins how they are written.
  auto h = run(put(store, body::Bytes{kPng}, {.display_name = "a\"b\\c"}));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->id, "file-1");
  // No type or kind was hinted and the name has no extension, so both of these values come from
  // the PNG signature.
  EXPECT_EQ(h->kind, ContentKind::Image);
  EXPECT_EQ(h->mime_type, "image/png");
  EXPECT_EQ(h->byte_size, kPng.size());
  EXPECT_EQ(h->display_name, "served.png");
  RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.path, "/v1/files");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(normalised_body(r), golden("openai_upload.txt"));

  auto source = run(store.resolve(*h)).value();
  EXPECT_EQ(std::get<llm::source::ProviderFile>(source).id, "file-1");
  EXPECT_EQ(run(store.fetch_bytes(*h)).value(), bytes_of("payload"));
  ASSERT_TRUE(run(store.remove(*h)));
  EXPECT_EQ(server.requests().back().method, "DELETE");

  // The id becomes part of the request path, so one with a slash could point at another resource.
  // It is refused as invalid input, and the unchanged request count shows that this happens before
  // sending.
  ContentHandle slashed{"../x", ContentKind::Other};
  std::size_t before = server.request_count();
  auto refused = run(store.fetch_bytes(slashed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), llm::ErrorKind::Validation);
  EXPECT_EQ(server.request_count(), before);
}

// Registers the same route again for each status. Every pass relies on the newest reply replacing
// the earlier one.
TEST(OpenAiFilesStoreTest, StatusMapping) {
  HttpTestServer server;
  OpenAiFilesStore store("k", server.url("/v1"), "user_data", http::build_platform_http_client({}));
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // Retry-After counts in seconds and may have a fraction, while the error speaks in milliseconds:
  // "1.5" becomes 1500.
  const Case cases[] = {
      {401, {}, "authentication failed: OpenAiFilesStore: authentication failed"},
      {429, {{"Retry-After", "1.5"}}, "rate limited: retry after 1500ms"},
  };
  for (const Case& c : cases) {
    Reply reply = Reply::json(c.status, "{}");
    for (const auto& h : c.headers) reply.headers.push_back(h);
    server.route("POST", "/v1/files", reply);
    auto out = run(put(store, body::Bytes{bytes_of("x")}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }
  // Here 403 is reported like a server failure, with the provider's HTTP details attached, and not
  // with the fixed text that 401 gets.
  for (unsigned status : {403u, 500u}) {
    server.route("POST", "/v1/files", Reply::json(status, R"({"error":{"message":"nope"}})"));
    auto out = run(put(store, body::Bytes{bytes_of("x")}));
    ASSERT_FALSE(out);
    ASSERT_NE(out.error().provider_http(), nullptr);
    EXPECT_EQ(out.error().provider_http()->provider, "openai");
  }
  // A 200 whose JSON lacks the id is a serialization error, since no handle can be made without
  // it.
  server.route("POST", "/v1/files", Reply::json(200, R"({"filename":"x"})"));
  auto bad = run(put(store, body::Bytes{bytes_of("x")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), llm::ErrorKind::Serialization);
  // Removing what the server no longer has counts as success, so a remove can be repeated.
  server.route("DELETE", "/v1/files/gone", Reply::json(404, "{}"));
  EXPECT_TRUE(run(store.remove(ContentHandle{"gone", ContentKind::Other})));
}

TEST(OpenAiFilesStoreTest, ErrorBodyTextIsThePlatformDecoding) {
  // One decoder for every body shown in an error: one U+FFFD per maximal invalid subpart, so a
  // store and a provider show the same text for the same bytes.
  const std::string raw =
      "\xE2\x82"
      "A\x80\x80\xF0\x9F";
  // Traced: E2 82 is cut short by the A and gives one mark, the A stays, the two stray 80 bytes
  // give one each, and F0 9F cut at the end gives one. The literals are split before the A because
  // a hex escape would take it as a further digit.
  const std::string want =
      "\xEF\xBF\xBD"
      "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  HttpTestServer server;
  server.route("POST", "/v1/files", Reply::text(500, raw));
  OpenAiFilesStore store("k", server.url("/v1"), "user_data", http::build_platform_http_client({}));
  auto out = run(put(store, body::Bytes{bytes_of("x")}));
  ASSERT_FALSE(out);
  ASSERT_NE(out.error().provider_http(), nullptr);
  // Despite its name, raw_body holds the decoded text. The next check runs the shared decoder on
  // the same bytes, so the two cannot drift apart unnoticed.
  EXPECT_EQ(out.error().provider_http()->raw_body, want);
  EXPECT_EQ(http::body_text(bytes_of(raw)), want);
}

TEST(OpenAiFilesStoreTest, CraftedNameIsRefusedBeforeAnyRequest) {
  HttpTestServer server;
  OpenAiFilesStore store("k", server.url("/v1"), "user_data", http::build_platform_http_client({}));
  // A line break in the name would end the part's header line and let the rest pass as a header of
  // its own. The second name shows that a lone LF is refused as well as CR LF.
  for (std::string name : {std::string("a\r\nContent-Type: text/html"), std::string("x\ny")}) {
    auto out = run(put(store, body::Bytes{bytes_of("x")}, {.display_name = name}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), llm::ErrorKind::Validation);
  }
  // The MIME type is written into a part header too, so the same rule holds for it.
  auto typed = run(put(store, body::Bytes{bytes_of("x")}, {.mime_type = "text/plain\r\nX: y"}));
  ASSERT_FALSE(typed);
  // The kind is given, so no kind has to be worked out from the type; the malformed type is
  // refused all the same.
  auto odd = run(put(store, body::Bytes{bytes_of("x")},
                     {.mime_type = "not a type", .kind_hint = ContentKind::Other}));
  ASSERT_FALSE(odd);
  // No route is registered in this test: the count covers the four puts above, none of which may
  // reach the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// --- Anthropic -------------------------------------------------------------------------------

TEST(AnthropicFilesStoreTest, UploadIndexLifecycle) {
  HttpTestServer server;
  server.route("POST", "/v1/files", Reply::json(200, R"({"id":"file_abc"})"));
  server.route("GET", "/v1/files/file_abc/content", Reply::text(200, "stored"));
  // The delete is answered with 404 from the start, so the first remove below already meets a file
  // that the server does not know.
  server.route("DELETE", "/v1/files/file_abc", Reply::json(404, "{}"));
  AnthropicFilesStore store("ak", server.url("/v1/"), "files-api-2025-04-14",
                            http::build_platform_http_client({}));
  // The debug text must not show the key. The closing quote is part of the search so that "ak"
  // inside some other word does not count as a find.
  EXPECT_EQ(store.debug().find("ak\""), std::string::npos);
  // The body has 11 bytes but the hint says 10, and the handle reports 10: a size given by the
  // caller is kept and not recounted.
  auto h = run(put(store, body::Bytes{bytes_of("plain bytes")}, {.byte_size = 10}));
  ASSERT_TRUE(h) << h.error().message();
  // The handle carries an id of the store's own making, not the server's "file_abc". The store
  // therefore has to remember which file belongs to which handle, and resolve below gives the
  // server's id back.
  EXPECT_TRUE(h->id.starts_with("vornex_"));
  EXPECT_EQ(h->kind, ContentKind::Other);
  // Bytes of unknown type leave the type empty here, whereas the Gemini store reports
  // application/octet-stream.
  EXPECT_EQ(h->mime_type, std::nullopt);
  EXPECT_EQ(h->byte_size, 10u);
  EXPECT_EQ(h->display_name, std::nullopt);
  RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(
      request_headers(r, {"x-api-key", "anthropic-version", "anthropic-beta", "content-type"}),
      (std::vector<std::pair<std::string, std::string>>{{"x-api-key", "ak"},
                                                        {"anthropic-version", "2023-06-01"},
                                                        {"anthropic-beta", "files-api-2025-04-14"},
                                                        {"content-type", "multipart/form-data"}}));
  EXPECT_EQ(normalised_body(r), golden("anthropic_upload.txt"));

  auto source = std::get<llm::source::ProviderFile>(run(store.resolve(*h)).value());
  EXPECT_EQ(source.id, "file_abc");
  EXPECT_EQ(run(store.fetch_bytes(*h)).value(), bytes_of("stored"));
  ASSERT_TRUE(run(store.remove(*h)));  // 404: gone already, forgotten here too
  std::size_t count = server.request_count();
  ASSERT_TRUE(run(store.remove(*h)));  // nothing left to send
  EXPECT_EQ(server.request_count(), count);
  // Once removed, the handle is unknown to the store, so resolve fails with an error that names
  // the handle's id.
  auto unknown = run(store.resolve(*h));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "request failed: internal: AnthropicFilesStore: handle '" + h->id + "' not found");

  // Unlike the OpenAI store, this one reports a 401 with the provider's HTTP details, under the
  // name "anthropic_files".
  server.route("POST", "/v1/files", Reply::json(401, R"({"error":{"message":"bad key"}})"));
  auto denied = run(put(store, body::Bytes{bytes_of("x")}));
  ASSERT_FALSE(denied);
  ASSERT_NE(denied.error().provider_http(), nullptr);
  EXPECT_EQ(denied.error().provider_http()->provider, "anthropic_files");
}

// --- Gemini ----------------------------------------------------------------------------------

TEST(GeminiFilesStoreTest, UploadAndDelete) {
  HttpTestServer server;
  // The size arrives as a JSON string, "2048", and differs from the 3 bytes sent. The handle must
  // show 2048, which proves that the string is parsed and the served size wins.
  server.route("POST", "/upload/v1beta/files",
               Reply::json(200, R"({"file":{"name":"files/abc","uri":")" +
                                    server.url("/v1beta/files/abc") + R"(","sizeBytes":"2048"}})"));
  server.route("DELETE", "/v1beta/files/abc", Reply::json(200, "{}"));
  // The base is the bare host with extra slashes; the store itself adds "/upload/v1beta" for
  // uploads and "/v1beta" for deletes.
  GeminiFilesStore store("gk", server.url("//"), http::build_platform_http_client({}));
  auto h = run(put(store, body::Bytes{bytes_of("abc")}, {.display_name = "say \"hi\".txt"}));
  ASSERT_TRUE(h) << h.error().message();
  // The id is the file's full URI and not its short name "files/abc", so remove has to work out
  // the delete path from it.
  EXPECT_EQ(h->id, server.url("/v1beta/files/abc"));
  EXPECT_EQ(h->byte_size, 2048u);
  EXPECT_EQ(h->mime_type, "application/octet-stream");
  // The reply names no file, so the name from the hint is kept.
  EXPECT_EQ(h->display_name, "say \"hi\".txt");
  RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.target, "/upload/v1beta/files?uploadType=multipart");
  EXPECT_EQ(r.header("x-goog-api-key"), "gk");
  EXPECT_EQ(normalised_body(r), golden("gemini_upload.txt"));
  auto fetch = run(store.fetch_stream(*h));
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().kind(), llm::ErrorKind::Unsupported);
  ASSERT_TRUE(run(store.remove(*h)));
  EXPECT_EQ(server.requests().back().target, "/v1beta/files/abc");
  // An id that holds no "files/" name is taken as nothing to delete and succeeds, while one with
  // further path segments is refused. Neither sends a request.
  std::size_t count = server.request_count();
  EXPECT_TRUE(run(store.remove(ContentHandle{"elsewhere", ContentKind::Other})));
  auto nested = run(store.remove(ContentHandle{"files/a/../b", ContentKind::Other}));
  EXPECT_FALSE(nested);
  EXPECT_EQ(server.request_count(), count);

  // For this store 403 means failed authentication; the OpenAI store reports that status with its
  // HTTP details instead.
  for (auto [status, kind] :
       {std::pair{403u, llm::ErrorKind::Auth}, {429u, llm::ErrorKind::RateLimit}}) {
    server.route("POST", "/upload/v1beta/files", Reply::json(status, "{}"));
    auto out = run(put(store, body::Bytes{bytes_of("x")}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), kind);
  }
  server.route("POST", "/upload/v1beta/files", Reply::json(200, R"({"file":{}})"));
  EXPECT_EQ(
      run(put(store, body::Bytes{bytes_of("x")})).error().message(),
      "request failed: GeminiFilesStore: Files API response missing required `file.uri` field");
}

// --- rez storage -----------------------------------------------------------------------------

TEST(RezStorageStoreTest, TwoStepUploadAndDownloads) {
  HttpTestServer server;
  // The upload takes two steps: the first reply names a slot to PUT the bytes to and the URL where
  // the file can be read afterwards. Both must point back at this server, hence the text built
  // from server.url.
  server.route("POST", "/storage/upload/initiate",
               Reply::json(200, R"({"upload_url":")" + server.url("/signed/slot") +
                                    R"(","file_url":")" + server.url("/public/a.png") + R"("})"));
  server.route("PUT", "/signed/slot", Reply::text(201, ""));
  server.route("GET", "/public/a.png", Reply::text(200, "png-bytes"));
  RezStorageStore store("rk", server.url(""), http::build_platform_http_client({}));
  auto h = run(put(store, body::Bytes{kPng}, {.display_name = "a.png"}));
  ASSERT_TRUE(h) << h.error().message();
  // The public URL itself is the id, so resolve and fetch need nothing but the handle.
  EXPECT_EQ(h->id, server.url("/public/a.png"));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].body, R"({"file_name":"a.png","content_type":"image/png"})");
  EXPECT_EQ(reqs[0].header("authorization"), "Key rk");
  EXPECT_EQ(reqs[1].method, "PUT");
  // The key goes with the first request but not with the PUT to the address the reply named. The
  // download below is checked for the same.
  EXPECT_EQ(reqs[1].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].body, std::string(kPng.begin(), kPng.end()));
  EXPECT_EQ(std::get<llm::source::Url>(run(store.resolve(*h)).value()).url, h->id);
  EXPECT_EQ(run(store.fetch_bytes(*h)).value(), bytes_of("png-bytes"));
  EXPECT_EQ(server.requests().back().header("authorization"), std::nullopt);

  // Since the id is used as an address, a scheme other than the web's is refused as invalid input.
  auto not_web = run(store.fetch_bytes(ContentHandle{"file:///etc/passwd", ContentKind::Other}));
  ASSERT_FALSE(not_web);
  EXPECT_EQ(not_web.error().kind(), llm::ErrorKind::Validation);
  // The store did not issue this handle, yet it is fetched like the others. No route matches, so
  // the server's 404 appears in the error text.
  ContentHandle missing{server.url("/nothing"), ContentKind::Other};
  auto stream = run(store.fetch_stream(missing));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "rez error: RezStorageStore: fetch_stream failed for '" +
                                          missing.id + "' (status 404)");
  // The reply lacks file_url. The put must notice this before it sends the bytes, or a file would
  // be uploaded that no handle can name.
  server.route("POST", "/storage/upload/initiate", Reply::json(200, R"({"upload_url":"x"})"));
  std::size_t count = server.request_count();
  auto bad = run(put(store, body::Bytes{bytes_of("x")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), llm::ErrorKind::Serialization);
  EXPECT_EQ(server.request_count(), count + 1);  // no PUT
  auto other = run(put(store, body::ProviderFile{llm::ProviderId::Gemini, "f"}));
  EXPECT_EQ(other.error().message(),
            "invalid input: RezStorageStore: cannot accept ProviderFile for provider Gemini; only "
            "ProviderId::Rez is supported");
  // Succeeds although no DELETE route is registered on the server.
  EXPECT_TRUE(run(store.remove(*h)));
}

}  // namespace
}  // namespace vornex::content
