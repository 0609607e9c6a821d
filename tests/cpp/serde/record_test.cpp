// Records declared once and read from JSON text and JSON values, written back as text
// and values: the end-to-end path every record of the system takes.
#include <gtest/gtest.h>

#include "serde/serde.h"

namespace demo {

namespace serde = vornex::serde;

struct Usage {
  std::uint64_t input = 0;
  std::optional<std::uint64_t> cached;
  std::vector<std::string> notes;
};

// The tag_t<Usage> argument brings namespace demo into argument-dependent lookup, so keep the
// schema beside its type. Text is written in this field order; `notes` may be missing on read and
// is left out while empty.
constexpr auto serde_schema(serde::tag_t<Usage>) {
  return serde::record<Usage>("Usage", serde::field("input", &Usage::input),
                              serde::field("cached", &Usage::cached),
                              serde::field("notes", &Usage::notes).defaulted().skip_if_empty());
}

enum class PauseReason { Manual, InputRequired };
// The names pair with the enumerators by position, so reordering one list means reordering the
// other.
constexpr auto serde_schema(serde::tag_t<PauseReason>) {
  return serde::enumeration<PauseReason>("PauseReason", "Manual", "InputRequired");
}

struct Started {
  vornex::json::Value input;
};
struct Paused {
  PauseReason reason = PauseReason::Manual;
  std::size_t pending_count = 0;
};
struct Resumed {};
using Kind = std::variant<Started, Paused, Resumed>;

constexpr auto serde_schema(serde::tag_t<Started>) {
  return serde::record<Started>("Started", serde::field("input", &Started::input));
}
constexpr auto serde_schema(serde::tag_t<Paused>) {
  return serde::record<Paused>(
      "Paused", serde::field("reason", &Paused::reason),
      serde::field("pending_count", &Paused::pending_count).expecting("usize"));
}
// Tags are matched exactly as spelled here. Resumed has no fields and goes through unit, so it has
// no schema of its own.
constexpr auto serde_schema(serde::tag_t<Kind>) {
  return serde::internally_tagged<Kind>(
      "Kind", "type", serde::Rename::AsDeclared, serde::alt<Started>("WorkflowStarted"),
      serde::alt<Paused>("WorkflowPaused"), serde::unit<Resumed>("WorkflowResumed"));
}

}  // namespace demo

namespace {

using namespace vornex;
using demo::Usage;

TEST(Record, ReadsFromTextAndValueAndWritesBack) {
  // Keys arrive out of declared order, `extra` is unknown and skipped with its nested content, and
  // `notes` falls back to an empty vector.
  auto usage =
      serde::from_json_text<Usage>(R"({"cached": 2, "input": 5, "extra": [1, {"x": null}]})");
  ASSERT_TRUE(usage) << usage.error().text();
  EXPECT_EQ(usage->input, 5u);
  EXPECT_EQ(usage->cached, 2u);
  EXPECT_TRUE(usage->notes.empty());

  auto text = serde::to_json_text(*usage);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"input":5,"cached":2})");

  auto value = serde::to_json_value(*usage);
  ASSERT_TRUE(value);
  // A value dumps its keys sorted, so `cached` precedes `input`, unlike in the text above.
  EXPECT_EQ(value->dump(), R"({"cached":2,"input":5})");
  auto again = serde::from_json_value<Usage>(*value);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->input, 5u);
}

TEST(Record, MissingFieldCarriesPositionOnlyFromText) {
  auto text = serde::from_json_text<Usage>("{}");
  ASSERT_FALSE(text);
  // Column 2 is the closing brace, where it becomes certain that no `input` follows. A value has
  // no source text to point into.
  EXPECT_EQ(text.error().text(), "missing field `input` at line 1 column 2");
  auto value = serde::from_json_value<Usage>(json::Value::object());
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "missing field `input`");
}

TEST(Variants, InternallyTaggedReadsTagAnywhereAndWritesItFirst) {
  // With the tag last, the earlier fields can be bound only once `type` is known. An enumerator is
  // also accepted as a one-key object holding null, but is written as a plain string.
  auto kind = serde::from_json_text<demo::Kind>(
      R"({"pending_count": 2, "reason": {"InputRequired": null}, "type": "WorkflowPaused"})");
  ASSERT_TRUE(kind) << kind.error().text();
  const auto& paused = std::get<demo::Paused>(*kind);
  EXPECT_EQ(paused.reason, demo::PauseReason::InputRequired);
  EXPECT_EQ(paused.pending_count, 2u);
  EXPECT_EQ(*serde::to_json_text(*kind),
            R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":2})");

  auto unknown = serde::from_json_text<demo::Kind>(R"({"type": "workflowStarted"})");
  ASSERT_FALSE(unknown);
  // Column 26 is the closing quote of the tag value, which opens at column 10.
  EXPECT_EQ(unknown.error().text(),
            "unknown variant `workflowStarted`, expected one of `WorkflowStarted`, "
            "`WorkflowPaused`, `WorkflowResumed` at line 1 column 26");
  auto negative = serde::from_json_value<demo::Kind>(
      json::Value{{"type", "WorkflowPaused"}, {"reason", "Manual"}, {"pending_count", -1}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "invalid value: integer `-1`, expected usize");
}

}  // namespace
