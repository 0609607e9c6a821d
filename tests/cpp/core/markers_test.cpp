// Which JSON values hold a marker-shaped object.
#include "core/markers.h"

#include <gtest/gtest.h>

#include <string>

#include "serde/serde.h"

using namespace vornex;

namespace {

std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

json::Value wrapped(json::Value inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

}  // namespace

TEST(Markers, HoldsMarkerFindsASingleKeyMarkerObjectAtAnyDepth) {
  struct Case {
    std::string text;
    bool holds;
  };
  const Case cases[] = {
      {R"({"__vornex_pickled__": "gAN9cQAu"})", true},
      {R"({"__vornex_session_ref__": 7})", true},  // the shape counts, whatever the key holds
      {R"({"a": [1, {"b": {"__vornex_session_ref__": "k"}}]})", true},
      {R"([[{"__vornex_pickled__": null}]])", true},
      {R"({"__vornex_pickled__": "x", "y": 1})", false},  // another key: an ordinary object
      {R"({"__vornex_pickled__ ": "x"})", false},
      {R"({"__vornex_pickle__": "x"})", false},
      {R"({"k": "__vornex_session_ref__"})", false},
      {R"(["__vornex_pickled__"])", false},
      {R"("__vornex_pickled__")", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto value = serde::parse_json_text(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(core::holds_marker(*value), c.holds) << c.text;
  }
}

TEST(Markers, ReachesAsDeepAsTheReaderAndRefusesDeeperValues) {
  // The deepest text the reader takes is walked to its bottom.
  auto deepest = serde::parse_json_text(nested(126, R"({"__vornex_pickled__": "x"})"));
  ASSERT_TRUE(deepest);
  EXPECT_TRUE(core::holds_marker(*deepest));
  auto clean = serde::parse_json_text(nested(126, R"({"a": 1})"));
  ASSERT_TRUE(clean);
  EXPECT_FALSE(core::holds_marker(*clean));
  ASSERT_FALSE(serde::parse_json_text(nested(127, "{}")));

  // A value built deeper than any text can carry cannot be vouched for, and is not walked to the
  // bottom (two hundred thousand levels would overflow the stack).
  EXPECT_TRUE(core::holds_marker(wrapped(json::Value::array(), 200'000)));
  EXPECT_FALSE(core::holds_marker(wrapped(json::Value::array(), 126)));
  EXPECT_TRUE(core::holds_marker(wrapped(json::Value::array(), 127)));
}

TEST(Markers, MarkerTextIsTheStringOfASingleMemberObject) {
  auto text = [](std::string_view json, std::string_view key) -> std::optional<std::string> {
    auto value = serde::parse_json_text(json);
    EXPECT_TRUE(value) << json;
    const std::string* found = core::marker_text(*value, key);
    return found ? std::optional<std::string>(*found) : std::nullopt;
  };
  EXPECT_EQ(text(R"({"__vornex_session_ref__": "k"})", core::kSessionRefMarkerKey), "k");
  EXPECT_EQ(text(R"({"__vornex_session_ref__": "k"})", core::kPickledMarkerKey), std::nullopt);
  EXPECT_EQ(text(R"({"__vornex_pickled__": 1})", core::kPickledMarkerKey), std::nullopt);
  EXPECT_EQ(text(R"({"__vornex_pickled__": "p", "a": 1})", core::kPickledMarkerKey), std::nullopt);
  EXPECT_EQ(text(R"(["__vornex_pickled__"])", core::kPickledMarkerKey), std::nullopt);
}
