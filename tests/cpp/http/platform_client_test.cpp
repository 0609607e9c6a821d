// The platform client against real servers on 127.0.0.1: what goes on the wire, what comes back,
// time-outs, streams, abandoned requests and many requests at once.
#include "http/platform_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <string>
#include <thread>

#include "runtime/rt.h"
#include "support/http_server.h"

namespace vornex::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::Reply;

/// Runs `op` on the shared runtime for the calling test; fails the test instead of hanging.
template <typename T>
T run(rt::awaitable<T> op, rt::Duration limit = 20s) {
  // The time-out gives an empty result when limit passes first. That becomes an exception, which
  // GoogleTest reports as a failure of the calling test.
  auto out = rt::shared_runtime().block_on(rt::timeout(limit, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

HttpRequest request(HttpMethod method, std::string url) {
  HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  return r;
}

// Both conversions copy byte for byte, so zero bytes and bytes from 0x80 survive the round trip.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

HttpResult<HttpResponse> send(HttpClient& client, HttpRequest r) {
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps its
  // parameters in its frame, whereas captures would live in the lambda object. The client may be a
  // reference, since run blocks until the coroutine is done.
  return run([](HttpClient& c, HttpRequest r) -> rt::awaitable<HttpResult<HttpResponse>> {
    co_return co_await c.send(std::move(r));
  }(client, std::move(r)));
}

/// Reads a whole stream: its chunks and the error item, if any.
struct Drained {
  std::vector<std::string> chunks;
  // Stays empty when the stream ended normally or reading stopped at max_chunks.
  std::optional<std::string> error;
};

// Owns the stream, so it is destroyed when this coroutine ends. With max_chunks reached, that
// drops a body that may still be arriving.
rt::awaitable<Drained> drain(HttpBodyStream body, std::size_t max_chunks = SIZE_MAX) {
  Drained out;
  while (out.chunks.size() < max_chunks) {
    auto item = co_await body.next();
    // next has three outcomes: nothing at the end of the stream, an item holding an error, or an
    // item holding a chunk.
    if (!item) break;
    if (!*item) {
      out.error = item->error().message;
      EXPECT_FALSE(co_await body.next()) << "an error item ends the stream";
      break;
    }
    out.chunks.push_back(text(**item));
  }
  co_return out;
}

// Linux lists one directory entry per thread of the process here. Names that begin with a dot are
// "." and "..", so they are not counted. If the directory cannot be opened the result is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class PlatformClient : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // goes away.
  HttpTestServer server;
  std::shared_ptr<PlatformHttpClient> client = build_platform_http_client({});
};

TEST_F(PlatformClient, QueryPairsAreEncodedOnTheWire) {
  server.route("GET", "/q", Reply::text(200, "ok"));
  HttpRequest r = request(HttpMethod::Get, server.url("/q?x=1"));
  // The pairs follow the URL's own query. The space becomes "+", the "&" inside a value becomes
  // %26 so that it does not split the pair, and the two UTF-8 bytes of the last value are escaped
  // one by one.
  r.query = {{"q", "a b"}, {"amp", "1&2"}, {"e", "\xC3\xA9"}};
  auto res = send(*client, std::move(r));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/q?x=1&q=a+b&amp=1%262&e=%C3%A9");
}

TEST_F(PlatformClient, RepeatedHeadersGoAndComeInOrder) {
  Reply reply = Reply::text(200, "ok");
  reply.headers.push_back({"Set-Cookie", "a=1"});
  reply.headers.push_back({"Set-Cookie", "b=2"});
  reply.headers.push_back({"X-Wide", "caf\xC3\xA9"});
  server.route("GET", "/h", reply);
  HttpRequest r = request(HttpMethod::Get, server.url("/h"));
  // The first two names differ only in case and so are the same header: both lines must arrive, in
  // this order. The empty value must be sent too, not dropped.
  r.headers = {{"X-Multi", "one"}, {"x-multi", "two"}, {"X-Empty", ""}, {"X-Latin", "caf\xC3\xA9"}};
  auto res = send(*client, std::move(r));
  ASSERT_TRUE(res) << res.error().message();

  const auto got = server.requests().at(0);
  EXPECT_EQ(got.header_values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(got.header("x-empty"), "");
  EXPECT_EQ(got.header("x-latin"), "caf\xC3\xA9");

  std::vector<std::string> cookies;
  // An optional, so that a header that is missing can be told from one that reads as empty.
  std::optional<std::string> wide;
  for (const auto& [name, value] : res->headers) {
    // The lambda makes a lower-case copy of the name; being equal to it means that response names
    // are handed over in lower case, though the server sent "Set-Cookie".
    EXPECT_EQ(name, [&] { std::string l = name; for (char& c : l) c = std::tolower(c); return l; }());
    if (name == "set-cookie") cookies.push_back(value);
    if (name == "x-wide") wide = value;
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(wide, "") << "a response value with a byte from 0x80 reads as empty";
}

TEST_F(PlatformClient, ForbiddenHeaderValueFailsBeforeAnyConnection) {
  // Each value holds a carriage return, a line feed or both, which on the wire would end the
  // header line and let the rest pass as a new header.
  for (const char* value : {"x\r\nX-Injected: 1", "x\ny", "x\rn"}) {
    HttpRequest r = request(HttpMethod::Post, server.url("/anything"));
    r.headers = {{"Authorization", std::string("Bearer ") + value}};
    auto res = send(*client, std::move(r));
    ASSERT_FALSE(res);
    // The text names the header but does not repeat its value, which here would be a credential.
    EXPECT_EQ(res.error().message(), "request failed: builder error: invalid HTTP header value for \"Authorization\"");
  }
  // No connection at all, not just no request, shows that the check comes before connecting.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PlatformClient, EveryStatusIsAResponse) {
  server.route("POST", "/fail", Reply::json(500, R"({"error":{"message":"boom"}})"));
  Reply redirect = Reply::text(302, "moved");
  redirect.headers.push_back({"Location", "/elsewhere"});
  server.route("GET", "/redirect", redirect);
  // This target exists so that a client that followed the redirect would show itself by a 200 and
  // a third request.
  server.route("GET", "/elsewhere", Reply::text(200, "followed"));

  HttpRequest r = request(HttpMethod::Post, server.url("/fail"));
  r.body = bytes("{}");
  auto res = send(*client, std::move(r));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(text(res->body), R"({"error":{"message":"boom"}})");

  HttpRequest g = request(HttpMethod::Get, server.url("/redirect"));
  g.headers = {{"Authorization", "Bearer k"}};
  auto moved = send(*client, std::move(g));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302) << "redirects are not followed";
  EXPECT_EQ(text(moved->body), "moved");
  // One request to /fail and one to /redirect.
  EXPECT_EQ(server.request_count(), 2u);

  // No route matches this path, and the test server's 404 is a response like any other.
  auto missing = send(*client, request(HttpMethod::Get, server.url("/nothing-here")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(PlatformClient, MethodsAndBodiesGoAsGiven) {
  server.route("*", "/m", Reply::text(200, "ok"));
  struct Case {
    HttpMethod method;
    std::optional<std::string> body;
    HttpHeaders headers;
  };
  // The bodies cover none, JSON, one of 3000 bytes and a binary one. The binary string is given
  // its length, because it starts with a zero byte and would otherwise be empty.
  const Case cases[] = {
      {HttpMethod::Get, std::nullopt, {}},
      {HttpMethod::Post, std::string("{\"a\":1}"), {{"Content-Type", "application/json"}}},
      {HttpMethod::Post, std::nullopt, {}},
      {HttpMethod::Put, std::string(3000, 'p'), {}},
      {HttpMethod::Delete, std::nullopt, {}},
      {HttpMethod::Patch, std::string("\0\x01\xFF", 3), {}},
  };
  for (const Case& c : cases) {
    // Empties the record, so that at(0) below is the request of this case.
    server.clear_requests();
    HttpRequest r = request(c.method, server.url("/m"));
    if (c.body) r.body = bytes(*c.body);
    r.headers = c.headers;
    auto res = send(*client, std::move(r));
    ASSERT_TRUE(res) << res.error().message();
    const auto got = server.requests().at(0);
    EXPECT_EQ(got.method, method_name(c.method));
    // A request without a body must arrive with an empty one.
    EXPECT_EQ(got.body, c.body.value_or(""));
    // Only the caller's content type, never one of the library's; no Expect either.
    EXPECT_EQ(got.header_values("content-type"),
              c.headers.empty() ? std::vector<std::string>{} : std::vector<std::string>{"application/json"});
    EXPECT_FALSE(got.header("expect"));
  }
  EXPECT_EQ(server.connection_count(), 1u) << "one kept-alive connection serves every request";
}

TEST_F(PlatformClient, UserAgentIsSentAndCallersHeaderWins) {
  server.route("GET", "/ua", Reply::text(200, "ok"));
  auto with_agent = build_platform_http_client({60s, 10s, "vornex-test/1"});
  ASSERT_TRUE(send(*with_agent, request(HttpMethod::Get, server.url("/ua"))));
  HttpRequest r = request(HttpMethod::Get, server.url("/ua"));
  r.headers = {{"User-Agent", "mine"}};
  ASSERT_TRUE(send(*with_agent, std::move(r)));
  ASSERT_TRUE(send(*client, request(HttpMethod::Get, server.url("/ua"))));
  // In order of sending: the configured agent, the caller's own header over the configured agent,
  // and a client with no agent. Comparing whole lists for the first two also shows that the header
  // was not sent twice.
  const auto got = server.requests();
  EXPECT_EQ(got.at(0).header_values("user-agent"), std::vector<std::string>{"vornex-test/1"});
  EXPECT_EQ(got.at(1).header_values("user-agent"), std::vector<std::string>{"mine"});
  EXPECT_FALSE(got.at(2).header("user-agent")) << "no agent configured: the library sends none";
}

TEST_F(PlatformClient, UnusableUrlsFailAsRequestErrors) {
  // These fail for different reasons: text that is no URL, two schemes that are not HTTP, and a
  // local port where nothing is expected to listen. All must come back as an error result with the
  // same prefix, not as an exception.
  for (std::string url : {std::string("not a url"), std::string("ftp://127.0.0.1/x"),
                          std::string("file:///etc/passwd"), std::string("http://127.0.0.1:1/closed")}) {
    auto res = send(*client, request(HttpMethod::Get, url));
    ASSERT_FALSE(res) << url;
    EXPECT_TRUE(res.error().message().starts_with("request failed: ")) << res.error().message();
  }
}

TEST_F(PlatformClient, StreamedBodyArrivesInPieces) {
  Reply reply = Reply::text(200, "");
  reply.chunks = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  // The pause keeps the pieces apart on the wire, so that they can be seen to arrive one after
  // another.
  reply.chunk_delay = 30ms;
  server.route("GET", "/sse", reply);
  auto drained = run([](HttpClient& c, std::string url) -> rt::awaitable<Drained> {
    auto res = co_await c.send_streaming(request(HttpMethod::Get, url));
    if (!res) throw std::runtime_error(res.error().message());
    EXPECT_EQ(res->status, 200);
    co_return co_await drain(std::move(res->body));
  }(*client, server.url("/sse")));
  EXPECT_FALSE(drained.error);
  EXPECT_GE(drained.chunks.size(), 2u) << "a delayed piece arrives as its own chunk";
  std::string all;
  // Chunk borders are not promised, so only the joined text is compared exactly.
  for (const auto& c : drained.chunks) all += c;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\ndata: three\n\n");

  // The same route read whole by send.
  auto whole = send(*client, request(HttpMethod::Get, server.url("/sse")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(text(whole->body), all);
}

TEST_F(PlatformClient, StreamReturnsAtTheHeadAndDroppingItAbandonsTheBody) {
  Reply endless = Reply::text(200, "");
  endless.chunks = {"tick\n"};
  endless.chunk_delay = 10ms;
  endless.endless = true;
  server.route("GET", "/forever", endless);
  server.route("GET", "/ok", Reply::text(200, "fine"));
  auto first = run([](HttpClient& c, std::string url) -> rt::awaitable<Drained> {
    // This body never ends, so a call that waited for all of it would not return and the limit in
    // run would fail the test.
    auto res = co_await c.send_streaming(request(HttpMethod::Get, url));
    if (!res) throw std::runtime_error(res.error().message());
    co_return co_await drain(std::move(res->body), 3);  // then the stream is dropped
  }(*client, server.url("/forever")));
  EXPECT_EQ(first.chunks.size(), 3u);
  // The same client must go on working after a stream was dropped halfway.
  auto after = send(*client, request(HttpMethod::Get, server.url("/ok")));
  ASSERT_TRUE(after);
  EXPECT_EQ(text(after->body), "fine");
}

TEST_F(PlatformClient, SlowReaderGetsEveryByteOfALargeStream) {
  // 8 MiB in 64 KiB pieces: far more than a stream buffers before it holds the server back.
  Reply big = Reply::text(200, "");
  std::string expected;
  for (int i = 0; i < 128; ++i) {
    std::string piece(64 << 10, static_cast<char>('a' + i % 26));
    // The first byte is the number of the piece, 0 to 127. The fill letters repeat after 26
    // pieces, so without it a swap of pieces 0 and 26 would go unnoticed.
    piece[0] = static_cast<char>(i);
    expected += piece;
    big.chunks.push_back(std::move(piece));
  }
  server.route("GET", "/big", big);
  auto got = run([](HttpClient& c, std::string url) -> rt::awaitable<std::string> {
    auto res = co_await c.send_streaming(request(HttpMethod::Get, url));
    if (!res) throw std::runtime_error(res.error().message());
    std::string all;
    for (int n = 0;; ++n) {
      // Sleeps before chunks 0, 16, 32 and so on, so the server gets ahead of the reader again and
      // again.
      if (n % 16 == 0) co_await rt::sleep_for(20ms);  // fall behind now and then
      auto item = co_await res->body.next();
      if (!item) break;
      if (!*item) throw std::runtime_error(item->error().message);
      all.append((**item).begin(), (**item).end());
    }
    co_return all;
  }(*client, server.url("/big")));
  EXPECT_EQ(got.size(), expected.size());
  // A plain comparison, so that a failure does not print megabytes of text.
  EXPECT_TRUE(got == expected);
}

TEST_F(PlatformClient, BufferedBodyOverTheCapFailsAndStreamsAreNotCapped) {
  // 1048576 bytes, the number that the error text below must show.
  constexpr std::uint64_t kCap = 1 << 20;
  const std::string piece(64 << 10, 'b');
  // One byte over the limit, in a body whose length is known from the headers.
  Reply announced = Reply::text(200, std::string(kCap + 1, 'a'));  // with a Content-Length
  Reply chunked = Reply::text(200, "");
  // 1048576 / 65536 + 1 gives 17 pieces, one more than fits. With no length announced, the limit
  // can only be noticed while reading.
  chunked.chunks.assign(kCap / piece.size() + 1, piece);
  // Exactly at the limit, which must still be accepted.
  Reply exact = Reply::text(200, std::string(kCap, 'e'));
  Reply endless = Reply::text(200, "");
  endless.chunks = {piece};
  endless.endless = true;
  server.route("GET", "/announced", announced);
  server.route("GET", "/chunked", chunked);
  server.route("GET", "/exact", exact);
  server.route("GET", "/endless", endless);
  struct Case {
    const char* path;
    std::optional<std::size_t> size;  // none: refused
  };
  // /exact comes a second time after the endless body, to show that a refused response leaves the
  // client usable.
  const Case cases[] = {
      {"/announced", std::nullopt}, {"/chunked", std::nullopt}, {"/exact", kCap},
      {"/endless", std::nullopt},   {"/exact", kCap},
  };
  for (const Case& c : cases) {
    HttpRequest r = request(HttpMethod::Get, server.url(c.path));
    r.max_body_bytes = kCap;
    auto res = send(*client, std::move(r));
    if (c.size) {
      ASSERT_TRUE(res) << c.path << ": " << res.error().message();
      EXPECT_EQ(res->body.size(), *c.size) << c.path;
      continue;
    }
    ASSERT_FALSE(res) << c.path << " gave " << res->body.size() << " bytes";
    EXPECT_EQ(res.error().message(),
              "request failed: response body exceeds the limit of 1048576 bytes")
        << c.path;
  }
  // A stream carries on past the cap of a buffered body, also on a handle a capped send used.
  auto streamed = run([](HttpClient& c, std::string url) -> rt::awaitable<Drained> {
    HttpRequest r = request(HttpMethod::Get, url);
    // The limit is set here too, and must have no effect on a stream.
    r.max_body_bytes = kCap;
    auto res = co_await c.send_streaming(std::move(r));
    if (!res) throw std::runtime_error(res.error().message());
    co_return co_await drain(std::move(res->body));
  }(*client, server.url("/chunked")));
  EXPECT_FALSE(streamed.error);
  std::size_t total = 0;
  for (const auto& chunk : streamed.chunks) total += chunk.size();
  // All 17 pieces arrive, 1114112 bytes in total.
  EXPECT_EQ(total, kCap + piece.size());
}

TEST(PlatformClientBodyCap, EndlessBodyMeetsTheDefaultCapLongBeforeTheTimeout) {
  HttpTestServer server;
  Reply endless = Reply::text(200, "");
  endless.chunks = {std::string(1 << 20, 'x')};
  endless.chunk_delay = 2ms;  // a few hundred MB/s at most, however fast the client reads
  endless.endless = true;
  server.route("POST", "/v1/chat/completions", endless);
  server.route("GET", "/ok", Reply::text(200, "fine"));
  // The time-out only bounds a broken cap: under a sanitizer reading 64 MiB takes seconds.
  auto client = build_platform_http_client({120s, 1s, std::nullopt});
  // The request sets no limit of its own, so the default applies: 67108864 bytes, which is 64 MiB.
  auto res = send(*client, request(HttpMethod::Post, server.url("/v1/chat/completions")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "request failed: response body exceeds the limit of 67108864 bytes");
  auto after = send(*client, request(HttpMethod::Get, server.url("/ok")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(text(after->body), "fine");
}

TEST(PlatformClientTimeouts, StreamOutlivingTheRequestTimeoutEndsWithAnErrorItem) {
  HttpTestServer server;
  Reply endless = Reply::text(200, "");
  endless.chunks = {"tick\n"};
  endless.chunk_delay = 50ms;
  endless.endless = true;
  server.route("GET", "/forever", endless);
  // The first value is the limit for the whole request, the second the limit for connecting.
  auto client = build_platform_http_client({1s, 1s, std::nullopt});

  auto drained = run([](HttpClient& c, std::string url) -> rt::awaitable<Drained> {
    auto res = co_await c.send_streaming(request(HttpMethod::Get, url));
    if (!res) throw std::runtime_error(res.error().message());
    co_return co_await drain(std::move(res->body));
  }(*client, server.url("/forever")));
  // Chunks that came before the limit are still delivered; the error follows them as the last
  // item. At one tick every 50 ms, about 20 fit in the second, so asking for 2 leaves room for a
  // slow machine.
  EXPECT_GE(drained.chunks.size(), 2u);
  ASSERT_TRUE(drained.error);
  EXPECT_NE(drained.error->find("timed out"), std::string::npos) << *drained.error;

  // send reads the body, so the same time-out fails the whole call.
  auto res = send(*client, request(HttpMethod::Get, server.url("/forever")));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("timed out"), std::string::npos) << res.error().message();
}

TEST(PlatformClientTimeouts, ServerThatNeverAnswersFailsWithinTheRequestTimeout) {
  HttpTestServer server;
  Reply silent;
  silent.never_answer = true;
  server.route("*", "/silent", silent);
  auto client = build_platform_http_client({500ms, 1s, std::nullopt});
  // Both ways of sending must give up, whether they wait for the whole body or only for the head.
  for (bool streaming : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<HttpError> error =
        run([](HttpClient& c, std::string url,
               bool streaming) -> rt::awaitable<std::optional<HttpError>> {
          if (streaming) {
            auto res = co_await c.send_streaming(request(HttpMethod::Post, url));
            if (res) co_return std::nullopt;
            co_return res.error();
          }
          auto res = co_await c.send(request(HttpMethod::Post, url));
          if (res) co_return std::nullopt;
          co_return res.error();
        }(*client, server.url("/silent"), streaming));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_NE(error->message().find("timed out"), std::string::npos) << error->message();
    // The lower bound shows that the client really waited and did not fail at once; it is 50 ms
    // below the limit to allow for timer differences. The upper bound is wide, so that a busy
    // machine does not fail the test.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 10s);
  }
}

/// A listener whose accept queue is full: the kernel drops further SYNs, so connecting hangs.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the kernel picks a free one. getsockname then writes it back
    // into addr, which the connections below use as their target.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue until a connection no longer completes.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, so that connect returns at once and poll can decide whether the connection
      // completes.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // Kept open until the destructor, because closing these sockets would give up their places
      // in the queue.
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{c, POLLOUT, 0};
      // Nothing within 200 ms means that the connection is still pending, so the queue is full. If
      // all 16 attempts complete, full_ stays false and the test is skipped.
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool full() const { return full_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(PlatformClientTimeouts, ConnectTimeoutStopsAHangingConnect) {
  FullListener listener;
  if (!listener.full()) GTEST_SKIP() << "this kernel accepted every connection";
  // The request limit is 100 times the connect limit, so the time taken shows which of the two
  // ended the call.
  auto client = build_platform_http_client({30s, 300ms, std::nullopt});
  const auto start = std::chrono::steady_clock::now();
  auto res = send(*client, request(HttpMethod::Get, listener.url()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  // Leaves out the first letter, so that both "Connect" and "connect" match.
  EXPECT_NE(res.error().message().find("onnect"), std::string::npos) << res.error().message();
  EXPECT_LT(took, 10s) << "the connect limit, not the request limit, ended it";
}

/// A TLS listener on 127.0.0.1 with a freshly made self-signed certificate, which no system root
/// vouches for.
class SelfSignedTlsListener {
 public:
  SelfSignedTlsListener() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for an hour, so that its dates are no reason to refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the certificate is signed with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), key);
    // The context holds its own references to the certificate and the key, so the local ones can
    // be given up here.
    X509_free(cert);
    EVP_PKEY_free(key);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // Takes one connection only. The socket moves into a member, because the handshake goes on
    // after this handler has returned.
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      stream_.emplace(std::move(s), ctx_);
      stream_->async_handshake(boost::asio::ssl::stream_base::server,
                               [](boost::system::error_code) {});
    });
    // Started last, once the accept is pending: run_for returns as soon as there is no work left.
    // The 20 seconds bound the thread's life if no client comes.
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(20)); });
  }
  ~SelfSignedTlsListener() {
    // Stops the loop and waits for the thread before any member is destroyed, as the handlers use
    // them.
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  // Declared first and so destroyed last, since the acceptor and the stream's socket both depend
  // on it.
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  std::thread thread_;
};

TEST_F(PlatformClient, TlsCertificatesAreVerified) {
  SelfSignedTlsListener listener;
  HttpRequest r = request(HttpMethod::Get, listener.url());
  r.headers = {{"Authorization", "Bearer secret"}};
  auto res = send(*client, std::move(r));
  ASSERT_FALSE(res) << "a certificate no system root vouches for is refused";
  // The text must mention the certificate, so that a failure to connect cannot pass for a refusal.
  EXPECT_NE(res.error().message().find("certificate"), std::string::npos) << res.error().message();
}

TEST_F(PlatformClient, CancelledSendAbandonsItsRequest) {
  Reply silent;
  silent.never_answer = true;
  server.route("GET", "/silent", silent);
  server.route("GET", "/ok", Reply::text(200, "fine"));
  // Calls block_on itself instead of run, since here the time-out is the expected outcome and run
  // would throw. When the 300 ms are over, the send is cancelled while it waits for an answer.
  auto out = rt::shared_runtime().block_on(rt::timeout(
      300ms, [](HttpClient& c, std::string url) -> rt::awaitable<HttpResult<HttpResponse>> {
        co_return co_await c.send(request(HttpMethod::Get, url));
      }(*client, server.url("/silent"))));
  EXPECT_FALSE(out) << "the wait was cut short";
  // The abandoned request must not keep the client from serving the next one.
  auto after = send(*client, request(HttpMethod::Get, server.url("/ok")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

TEST_F(PlatformClient, ManyConcurrentRequestsOnFewThreads) {
  // Each answer waits a little, so that every request is in flight at once.
  server.route("POST", "/echo", [](const testing::RecordedRequest& r) {
    Reply reply = Reply::text(200, r.body);
    reply.delay = 300ms;
    return reply;
  });
  constexpr int kRequests = 200;
  // Warm up, so that the runtime's own threads exist before counting.
  ASSERT_TRUE(send(*client, request(HttpMethod::Post, server.url("/echo"))));
  const std::size_t before = thread_count();
  std::size_t during = 0;
  auto results = run([](HttpClient& c, HttpTestServer& server, std::size_t& during) -> rt::awaitable<std::vector<std::string>> {
    // The tasks hold references to the client, which outlives them: each task is joined before
    // this coroutine returns.
    std::vector<rt::Task<HttpResult<HttpResponse>>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      HttpRequest r = request(HttpMethod::Post, server.url("/echo"));
      r.body = bytes("req-" + std::to_string(i));
      tasks.push_back(rt::spawn([](HttpClient& c, HttpRequest r) -> rt::awaitable<HttpResult<HttpResponse>> {
        co_return co_await c.send(std::move(r));
      }(c, std::move(r))));
    }
    // Waits at most 1000 times 5 ms for 201 requests, the 200 of this test and the one for warming
    // up.
    for (int i = 0; i < 1000 && server.request_count() < kRequests + 1; ++i) co_await rt::sleep_for(5ms);
    EXPECT_EQ(server.request_count(), kRequests + 1u) << "every request reached the server before any answer";
    // Counted while the answers are still being held back, when a client with one thread per
    // request would have about 200 more.
    during = thread_count();
    std::vector<std::string> out;
    for (auto& t : tasks) {
      // Joined in the order of spawning, so out[i] belongs to request i whichever answer came
      // first.
      auto res = co_await t.join();
      // Both a task that did not finish and a send that returned an error become "failed", which
      // matches no expected text.
      out.push_back(res && *res ? text((*res)->body) : std::string("failed"));
    }
    co_return out;
  }(*client, server, during));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i], "req-" + std::to_string(i));
  // Two extra threads are tolerated, far fewer than the 200 requests.
  EXPECT_LE(during, before + 2) << "no thread per request";
}

}  // namespace
}  // namespace vornex::http
