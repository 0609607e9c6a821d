// Host labels and the ids that go into URL paths.
#include "providers/common/url.h"

#include <gtest/gtest.h>

namespace vornex::providers {
namespace {

// Checks the rules for text that is put into request URLs, one for a host label and one for ids in
// a path. The refused labels hold characters such as a dot, slash, colon or "@", which could
// otherwise change the host or what follows it.
TEST(Url, HostLabels) {
  for (auto ok : {"myres", "my-res-2", "us-east-1"}) EXPECT_TRUE(is_host_label(ok)) << ok;
  for (auto bad : {"", "MyRes", "a.b", "evil.com/x", "a b", "x@y", "a:1", "x?"})
    EXPECT_FALSE(is_host_label(bad)) << bad;
}

// Dots are judged by whole segments: "..a" and "a.." pass, while ".." and "a/../b" fail. A percent
// sign is refused, so "a%2F.." cannot bring in an encoded slash.
TEST(Url, PathIds) {
  for (const char* ok :
       {"gemini-2.5-flash", "tunedModels/my_model-1", "gemini-1.5-pro-002", "a.b", "..a", "a.."}) {
    EXPECT_TRUE(check_path_id("Gemini model id", ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "../files", "a/../b", "a/./b", "./a", "a/", "/a", "a//b",
                          "a?alt=json", "a#x", "a b", "a:streamGenerateContent", "a%2F..", "\n"}) {
    auto r = check_path_id("Gemini model id", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), llm::ErrorKind::Validation) << bad;
  }
  // The first argument only names the value in the message; both names share one rule.
  EXPECT_EQ(check_path_id("Gemini model id", "a b").error().message(),
            "invalid input: Gemini model id \"a b\" may hold only letters, digits, \".\", \"_\", "
            "\"/\" and \"-\", with no empty, \".\" or \"..\" segment");
  EXPECT_EQ(check_path_id("Azure deployment name", "..").error().message(),
            "invalid input: Azure deployment name \"..\" may hold only letters, digits, \".\", "
            "\"_\", \"/\" and \"-\", with no empty, \".\" or \"..\" segment");
}

}  // namespace
}  // namespace vornex::providers
