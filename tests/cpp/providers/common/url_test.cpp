// Host labels.
#include "providers/common/url.h"

#include <gtest/gtest.h>

namespace vornex::providers {
namespace {

TEST(Url, HostLabels) {
  for (auto ok : {"myres", "my-res-2", "us-east-1"}) EXPECT_TRUE(is_host_label(ok)) << ok;
  for (auto bad : {"", "MyRes", "a.b", "evil.com/x", "a b", "x@y", "a:1", "x?"})
    EXPECT_FALSE(is_host_label(bad)) << bad;
}

}  // namespace
}  // namespace vornex::providers
