// The detail found in providers' HTTP error bodies.
#include "providers/common/error_detail.h"

#include <gtest/gtest.h>

namespace vornex::providers {
namespace {

// Passes raw response bodies to extract_error_detail and compares the optional text it returns. A
// string "detail" wins over "message", which wins over "error", and "error" may be a string or an
// object with a string "message". A null counts as absent and the search goes on, while a wrong
// type, a repeated key, trailing text or a body that is no JSON object gives nothing. Found text
// keeps its padding.
TEST(ExtractErrorDetail, Table) {
  struct Case {
    const char* body;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {R"({"error": {"message": "bad key", "code": 401}})", "bad key"},
      {R"({"error": "quota exhausted"})", "quota exhausted"},
      {R"({"detail": "D", "message": "M"})", "D"},
      {R"({"message": "M", "error": "E"})", "M"},
      {R"({"detail": null, "message": "M"})", "M"},
      {R"({"error": {"code": 500}})", std::nullopt},
      {R"({"error": {"message": 5}})", std::nullopt},
      {R"({"error": null})", std::nullopt},
      {R"({"error": ["x"]})", std::nullopt},
      {"  {\"detail\": \"  padded  \"}\n", "  padded  "},
      // A "detail" that is not a string fails the whole read: not even the message is used.
      {R"({"detail": [{"msg": "field required"}], "message": "M"})", std::nullopt},
      {R"({"message": 5})", std::nullopt},
      {R"({"message": "a", "message": "b"})", std::nullopt},
      {R"({"detail": "D"} trailing)", std::nullopt},
      {"", std::nullopt},
      {"Bad Gateway", std::nullopt},
      {"<html><body>502</body></html>", std::nullopt},
      {"[\"x\"]", std::nullopt},
      {R"("just a string")", std::nullopt},
      {R"({"other": {"deep": [1, 2, {"message": "no"}]}, "error": {"message": "yes"}})", "yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_detail(c.body), c.detail) << c.body;
}

// The "message" comes first and is valid, yet it is lost when a later value is nested too deeply,
// because the whole body has to be readable.
TEST(ExtractErrorDetail, NestingBeyondTheLimitGivesNoDetail) {
  auto nested = [](int levels) {
    // levels counts the top-level object: {"error": [[...]]}
    std::string body = "{\"message\": \"m\", \"error\": ";
    // Starts at 1 because the object is the first level: nested(127) opens 126 arrays.
    for (int i = 1; i < levels; ++i) body += "[";
    for (int i = 1; i < levels; ++i) body += "]";
    return body + "}";
  };
  EXPECT_EQ(extract_error_detail(nested(127)), "m");
  EXPECT_EQ(extract_error_detail(nested(128)), std::nullopt);
}

}  // namespace
}  // namespace vornex::providers
