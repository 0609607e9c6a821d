// Host labels and percent-encoding.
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

}  // namespace
}  // namespace vornex::providers
