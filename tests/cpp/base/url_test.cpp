// Hosts of URLs, the loopback test, percent-encoding and the shown forms of a URL.
#include "base/url.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vornex::base {
namespace {

TEST(Url, Host) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:8080/v1", "h"}, {"https://user:pw@h/p", "h"}, {"http://[::1]:9/x", "::1"},
      {"http://a@b@h?x=@", "h"}, {"redis://h", "h"},           {"no-scheme/h", ""},
      {"http://h?q", "h"},       {"http://[::1", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(Url, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.1.2.3",
                           "127.255.255.254", "::1", "[::1]", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // Names that only look like loopback: the name "127.evil.example" resolves wherever its owner
  // says, so a credential sent to it in clear must be warned about.
  for (const char* host : {"127.evil.example", "127.0.0.1.example", "localhost.example",
                           "128.0.0.1", "127.0.0", "127.1", "10.0.0.1", "::2", "[::2]", "", "[]"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(Url, LoopbackUrls) {
  for (auto url : {"http://127.0.0.1:8080/v1", "http://localhost/v1", "http://[::1]:9/x",
                   "http://127.5.6.7", "http://u:p@127.0.0.1/"})
    EXPECT_TRUE(is_loopback_url(url)) << url;
  for (auto url : {"http://10.0.0.1/v1", "http://127.0.0.1.evil.com/v1", "http://example.com",
                   "http://localhost.evil.com/", "http://127.evil.example/",
                   "http://127.0.0.1@evil.com/", "127.0.0.1"})
    EXPECT_FALSE(is_loopback_url(url)) << url;
}

TEST(Url, PlaintextRemote) {
  // The scheme is compared in any case, as URLs define it; the loopback host is exempt.
  for (auto url : {"http://cache.example/", "HTTP://cache.example", "Http://10.0.0.1:8080/v1",
                   "hTtP://127.evil.example/", "http://u:p@127.0.0.1@evil.com/"})
    EXPECT_TRUE(is_plaintext_remote_url(url)) << url;
  for (auto url : {"https://cache.example/", "HTTPS://cache.example", "http://127.0.0.1:9/",
                   "HTTP://LocalHost:9/", "http://[::1]:9/", "redis://cache.example",
                   "httpx://cache.example", "http:/cache.example", "http", ""})
    EXPECT_FALSE(is_plaintext_remote_url(url)) << url;
}

TEST(Url, PercentEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode("gpt-4o_mini.v1~"), "gpt-4o_mini.v1~");
  EXPECT_EQ(percent_encode("a/../b?c#d e"), "a%2F..%2Fb%3Fc%23d%20e");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
}

TEST(Url, PercentDecode) {
  const std::pair<const char*, const char*> decoded[] = {
      {"a%2Cb", "a,b"}, {"caf%C3%a9", "caf\xC3\xA9"}, {"%25%2f", "%/"}, {"plain+", "plain+"},
      {"", ""},
  };
  for (const auto& [in, want] : decoded) EXPECT_EQ(percent_decode(in), std::string(want)) << in;
  const std::pair<const char*, const char*> refused[] = {
      {"%", "bad percent escape at offset 0"},    {"a%4", "bad percent escape at offset 1"},
      {"%zz", "bad percent escape at offset 0"},  {"ok%4g", "bad percent escape at offset 2"},
      {"%%41", "bad percent escape at offset 0"},
  };
  for (const auto& [in, error] : refused) {
    auto got = percent_decode(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().starts_with(error)) << got.error();
  }
}

TEST(Url, JoinPutsExactlyOneSlash) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h/v1", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1/", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1//", "chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1", "chat/completions", "http://h/v1/chat/completions"},
      {"http://h", "/files?x=1", "http://h/files?x=1"},
      {"http://h:9/", "//api/public/ingestion", "http://h:9/api/public/ingestion"},
      {"http://h/v1beta", "/models/m:generateContent", "http://h/v1beta/models/m:generateContent"},
  };
  for (const auto& [base, path, joined] : cases)
    EXPECT_EQ(join_url(base, path), joined) << base << " + " << path;
}

TEST(Url, ShownForms) {
  EXPECT_EQ(strip_query("https://h/p?key=secret&x=1"), "https://h/p");
  EXPECT_EQ(strip_query("https://h/p#frag"), "https://h/p");
  EXPECT_EQ(strip_query("https://h/p"), "https://h/p");
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pass@127.0.0.1:9/v1?key=k", "http://127.0.0.1:9/v1"},
      {"http://user@h/v1", "http://h/v1"},
      {"http://a:b@c:d@h", "http://h"},
      {"http://h/p@q", "http://h/p@q"},  // an "@" in the path is not user information
      {"http://h?x=u:p@y", "http://h"},
      {"https://h/v1", "https://h/v1"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(display_url(url), shown) << url;
  EXPECT_EQ(strip_user_info("http://u:p@h/x?y=1"), "http://h/x?y=1");
}

}  // namespace
}  // namespace vornex::base
