// Host labels, percent-encoding, query stripping and loopback detection.
#include "providers/common/url.h"

#include <gtest/gtest.h>

namespace vornex::providers {
namespace {

TEST(Url, HostLabels) {
  for (auto ok : {"myres", "my-res-2", "us-east-1"}) EXPECT_TRUE(is_host_label(ok)) << ok;
  for (auto bad : {"", "MyRes", "a.b", "evil.com/x", "a b", "x@y", "a:1", "x?"})
    EXPECT_FALSE(is_host_label(bad)) << bad;
}

TEST(Url, PercentEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode("gpt-4o_mini.v1~"), "gpt-4o_mini.v1~");
  EXPECT_EQ(percent_encode("a/../b?c#d e"), "a%2F..%2Fb%3Fc%23d%20e");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
}

TEST(Url, StripQuery) {
  EXPECT_EQ(strip_query("https://h/p?key=secret&x=1"), "https://h/p");
  EXPECT_EQ(strip_query("https://h/p#frag"), "https://h/p");
  EXPECT_EQ(strip_query("https://h/p"), "https://h/p");
}

TEST(Url, Loopback) {
  for (auto url :
       {"http://127.0.0.1:8080/v1", "http://localhost/v1", "http://[::1]:9/x", "http://127.5.6.7"})
    EXPECT_TRUE(is_loopback_url(url)) << url;
  for (auto url : {"http://10.0.0.1/v1", "http://127.0.0.1.evil.com/v1", "http://example.com",
                   "http://localhost.evil.com/"})
    EXPECT_FALSE(is_loopback_url(url)) << url;
}

}  // namespace
}  // namespace vornex::providers
