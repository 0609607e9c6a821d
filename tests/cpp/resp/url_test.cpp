// Connection settings read from URLs.
#include <gtest/gtest.h>

#include "resp/client.h"

namespace vornex::resp {
namespace {

// Defaults apply where the URL is silent: port 6379 and database 0. The scheme alone decides tls
// here.
TEST(Url, ReadsTheSchemesAndTheirParts) {
  auto a = parse_url("redis://127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 6379);
  EXPECT_FALSE(a->tls);
  EXPECT_EQ(a->db, 0);

  // The credentials split at their first literal colon and are then percent-decoded: us%65r gives
  // user, and p%40ss:word keeps its second colon and becomes p@ss:word.
  auto b = parse_url("valkeys://us%65r:p%40ss:word@cache.example:6380/3");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->tls);
  EXPECT_EQ(b->host, "cache.example");
  EXPECT_EQ(b->port, 6380);
  EXPECT_EQ(b->db, 3);
  EXPECT_EQ(b->username, "user");
  EXPECT_EQ(b->password, "p@ss:word");
  EXPECT_EQ(b->address(), "cache.example:6380");  // no credentials in messages

  // An empty name before the colon leaves username unset rather than empty. host loses the IPv6
  // brackets and address() puts them back, which keeps ::1 apart from the port.
  auto c = parse_url("redis://:only@[::1]:7000");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->username, std::nullopt);
  EXPECT_EQ(c->password, "only");
  EXPECT_EQ(c->address(), "[::1]:7000");

  // A socket URL spends its path on the socket file, so database and password come from the query
  // instead.
  auto d = parse_url("unix:///run/redis.sock?db=2&password=pw");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->transport, ConnectionInfo::Transport::Unix);
  EXPECT_EQ(d->path, "/run/redis.sock");
  EXPECT_EQ(d->db, 2);
  EXPECT_EQ(d->password, "pw");
  EXPECT_TRUE(parse_url("redis+unix:///tmp/s"));
  EXPECT_TRUE(parse_url("valkey+unix:///tmp/s"));
  EXPECT_TRUE(parse_url("rediss://h"));
}

TEST(Url, RefusesWhatItCannotUse) {
  // Messages are compared whole. Ports 0 and 70000 fall outside 1 to 65535, and %zz is no percent
  // escape.
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "Redis URL did not parse"},
      {"http://h", "Redis URL did not parse"},
      {"redis://", "Redis URL did not parse"},
      {"redis://h:0", "Redis URL did not parse"},
      {"redis://h:70000", "Redis URL did not parse"},
      {"redis://h:x", "Redis URL did not parse"},
      {"redis://h h", "Redis URL did not parse"},
      {"redis://h/x", "invalid database number"},
      {"redis://h/-1", "invalid database number"},
      {"redis://0.0.0.0", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"redis://[::]:1", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"unix://", "Redis URL did not parse"},
      {"redis://u:%zz@h", "Redis URL did not parse"},
  };
  for (const auto& [url, message] : cases) {
    auto r = parse_url(url);
    // error() has a meaning only after a refusal, so an accepted URL ends the test here.
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, message) << url;
  }
}

}  // namespace
}  // namespace vornex::resp
