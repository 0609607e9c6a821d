// Connections against the real redis-server: commands, pipelines, concurrent callers on one
// connection, AUTH and SELECT from the URL, TLS with the server's certificate checked, and the
// time-outs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "resp/client.h"
#include "runtime/rt.h"
#include "support/redis_fixture.h"

namespace vornex::resp {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine has finished, which lets the test bodies stay
// ordinary functions. Code that is itself a coroutine, such as the body of the concurrency test,
// uses co_await instead.
template <class T>
T run(rt::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

ConnectionInfo info(const std::string& url) {
  auto i = parse_url(url);
  EXPECT_TRUE(i) << url;
  return *i;
}

// Names the fixture's own CA file. With default options the server's certificate is refused, as
// TlsVerifiesTheServer checks.
ConnectOptions tls_options() {
  ConnectOptions o;
  o.ca_file = test::redis_fixture().ca;
  return o;
}

// On failure the error text is recorded and null is returned, so that a test can stop at its own
// ASSERT_TRUE. Tests that expect opening to fail call Connection::open directly.
std::shared_ptr<Connection> open(const std::string& url, ConnectOptions options = {}) {
  auto c = run(Connection::open(info(url), options));
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : nullptr;
}

// A socket that accepts connections (the kernel does) and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    // The port is left at zero, so the kernel picks a free one. That is why getsockname has to ask
    // for it after bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(Connection, CommandsAndPipelines) {
  auto c = open(test::redis_fixture().url(1));
  ASSERT_TRUE(c);
  // The length is passed explicitly because the value contains a null byte, at which a plain
  // literal would be cut to "a". The CR LF at its end checks that the value is framed by its
  // length and not by line ends.
  EXPECT_EQ(*run(c->command({"SET", "resp:k", std::string("a\0b\r\n", 5)})), Reply::status("OK"));
  EXPECT_EQ(*run(c->command({"GET", "resp:k"})), Reply::bulk(std::string("a\0b\r\n", 5)));
  EXPECT_EQ(*run(c->command({"GET", "resp:missing"})), Reply::nil());
  // Replies come back in the order of the commands. DEL runs first so that SADD adds two new
  // members even if an earlier run left the set behind. A missing set reads as an empty array, not
  // nil. INCRBY fails because resp:k holds text, and that failure must not cost the other replies.
  auto replies = run(c->pipeline({{"DEL", "resp:s"},
                                  {"SADD", "resp:s", "x", "y"},
                                  {"SMEMBERS", "resp:none"},
                                  {"INCRBY", "resp:k", "1"}}));
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[1], Reply::integer_of(2));
  EXPECT_EQ((*replies)[2], Reply::array({}));
  EXPECT_TRUE((*replies)[3].is_error());  // an error reply is a reply
  EXPECT_FALSE(reply_or_error((*replies)[3]));
  // An error reply concerns its command only, so the connection stays usable.
  EXPECT_FALSE(c->broken());
}

// Gives each caller a key and value of its own, for example resp:c7 with 49, so a reply handed to
// the wrong caller shows up as a mismatch. The connection is held by reference and must outlive
// the coroutine.
rt::awaitable<bool> set_and_get(ManagedConnection& conn, int i) {
  const std::string key = "resp:c" + std::to_string(i);
  Command set_cmd{"SET", key, std::to_string(i * i)};
  auto set = co_await conn.command(std::move(set_cmd));
  if (!set) co_return false;
  Command get_cmd{"GET", key};
  auto got = co_await conn.command(std::move(get_cmd));
  co_return got && got->text == std::to_string(i * i);
}

TEST(Connection, UnixSockets) {
  const auto& r = test::redis_fixture();
  auto c = open("unix://" + r.socket + "?db=6");
  ASSERT_TRUE(c);
  ASSERT_TRUE(run(c->command({"SET", "resp:unix", "u"})));
  auto tcp = open(r.url(6));
  EXPECT_EQ(*run(tcp->command({"GET", "resp:unix"})), Reply::bulk("u"));  // the same database
}

TEST(Connection, ConcurrentCallersShareOneManagedConnection) {
  ManagedConnection conn(info(test::redis_fixture().url(1)), ConnectOptions{});
  ASSERT_TRUE(run(conn.connect()));
  // The coroutine reaches conn through the lambda's captures, so the lambda is kept in a named
  // variable that lives until run() returns.
  auto body = [&]() -> rt::awaitable<bool> {
    std::vector<rt::Task<bool>> tasks;
    for (int i = 0; i < 64; ++i) {
      // All 64 tasks are spawned before the first one is joined, so their commands can overlap on
      // the one connection.
      tasks.push_back(rt::spawn(set_and_get(conn, i)));
    }
    bool all = true;
    for (auto& t : tasks) {
      // The join comes before the result is examined, so the remaining tasks are still awaited
      // after one has failed and none is left using conn when the test ends.
      auto r = co_await t.join();
      all = all && r && *r;
    }
    co_return all;
  };
  EXPECT_TRUE(run(body()));
}

TEST(Connection, AuthAndSelectComeFromTheUrl) {
  const auto& r = test::redis_fixture();
  // Writes the key to the default database. The connection below selects database 5 through its
  // URL and must not see it.
  auto admin = open(r.url());
  ASSERT_TRUE(run(admin->command({"SET", "resp:db", "zero"})));
  std::string password = "s3cret%20pass";  // percent-encoded blank
  auto c =
      open("redis://" + r.user + ":" + password + "@127.0.0.1:" + std::to_string(r.port) + "/5");
  ASSERT_TRUE(c);
  // The server names the user it has logged in, which shows that AUTH was sent and that %20 was
  // decoded to a blank in the password.
  EXPECT_EQ(run(c->command({"ACL", "WHOAMI"}))->text, r.user);
  EXPECT_EQ(*run(c->command({"GET", "resp:db"})), Reply::nil());  // another database

  auto bad = run(Connection::open(
      info("redis://" + r.user + ":wrong@127.0.0.1:" + std::to_string(r.port)), {}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("WRONGPASS"), std::string::npos) << bad.error().message;
  // The search is case-sensitive, so the server's WRONGPASS does not count as a match for the
  // password "wrong".
  EXPECT_EQ(bad.error().message.find("wrong"), std::string::npos);  // the password is not repeated
}

TEST(Connection, TlsVerifiesTheServer) {
  const auto& r = test::redis_fixture();
  // The certificate has to match the host as written in the URL, so both the IP address and the
  // name are tried.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto c = open(r.tls_url(host), tls_options());
    ASSERT_TRUE(c) << host;
    EXPECT_EQ(*run(c->command({"PING"})), Reply::status("PONG"));
  }
  // The system's roots do not know the test CA.
  auto untrusted = run(Connection::open(info(r.tls_url()), ConnectOptions{}));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;
  // Plain text to the TLS port, TLS to the plain port: failures, not hangs.
  auto plain_to_tls =
      run(Connection::open(info("redis://127.0.0.1:" + std::to_string(r.tls_port)), {}));
  // Opening may succeed here: without credentials or a database in the URL, a plain connection is
  // opened without waiting for a reply. The failure then has to come with the first command.
  if (plain_to_tls) EXPECT_FALSE(run((*plain_to_tls)->command({"PING"})));
  EXPECT_FALSE(
      run(Connection::open(info("rediss://127.0.0.1:" + std::to_string(r.port)), tls_options())));
}

TEST(Connection, TimeOutsAndFailures) {
  SilentListener silent;
  ConnectOptions quick;
  quick.connect_timeout = 200ms;
  quick.response_timeout = 200ms;
  // The kernel accepts the TCP connection, but the TLS handshake gets no answer. The message shows
  // that connect_timeout covers the handshake as well as the TCP connect.
  auto handshake =
      run(Connection::open(info("rediss://127.0.0.1:" + std::to_string(silent.port)), quick));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().message,
            "timed out connecting to 127.0.0.1:" + std::to_string(silent.port) + " after 200 ms");
  auto plain =
      run(Connection::open(info("redis://127.0.0.1:" + std::to_string(silent.port)), quick));
  // With the same silent server a plain connection does open, since nothing has to be exchanged
  // first. The missing answer is noticed on the PING and falls under response_timeout.
  ASSERT_TRUE(plain);
  auto reply = run((*plain)->command({"PING"}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "no reply within 200 ms");

  // Gets a port number from a real listener and then closes it, so that nothing listens there and
  // the connect is refused at once.
  SilentListener closed;
  const int port = closed.port;
  ::close(closed.fd);
  // Stops the destructor from closing the old descriptor number a second time; by then it could
  // belong to a socket opened further down.
  closed.fd = -1;
  auto refused = run(Connection::open(info("redis://127.0.0.1:" + std::to_string(port)), quick));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(Connection, ABrokenManagedConnectionIsOpenedAgain) {
  const auto& r = test::redis_fixture();
  ManagedConnection conn(info(r.url()), ConnectOptions{});
  // connect() was not called, so this first command also opens the connection. The id it returns
  // tells the server which client to kill.
  auto id = run(conn.command({"CLIENT", "ID"}));
  ASSERT_TRUE(id);
  auto admin = open(r.url());
  ASSERT_TRUE(run(admin->command({"CLIENT", "KILL", "ID", std::to_string(id->integer)})));
  // Whether the break is noticed before or after sending depends on timing. A repeat could run a
  // command twice, which does no harm for PING.
  auto after = run(conn.idempotent_command({"PING"}));  // sent again on a new connection if need be
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, Reply::status("PONG"));
}

}  // namespace
}  // namespace vornex::resp
