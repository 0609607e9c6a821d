// Messages and debug forms of WorkflowError.
#include <gtest/gtest.h>

#include "core/error.h"

using namespace vornex::core;
using namespace std::chrono_literals;

// Pins the exact text that WorkflowError produces in its two forms: message() for users and
// debug() for diagnostics. The first test runs a table of errors through message(); the second
// checks debug() and then which errors expose an underlying cause through source(). Text is
// compared whole, so a change in wording, quoting or number format shows up here.
TEST(WorkflowError, MessagesFollowTheirTemplates) {
  struct Case {
    WorkflowError error;
    std::string message;
  };
  // Timeouts print in the largest unit that gives at least 1, with trailing zeros dropped: 1500ms
  // becomes 1.5s, 250ms stays as it is, and 1s + 1ns needs all nine decimals. Lists of session
  // refs print as quoted strings with quotes and backslashes escaped, and an empty list as [].
  // Other adds no prefix of its own, and a serialization error carries its line and column into
  // the message.
  const Case cases[] = {
      {WorkflowError::EventDowncastFailed{"StopEvent", "Tick"},
       "event downcast failed: expected StopEvent, got Tick"},
      {WorkflowError::NoHandler{"Tick"}, "no handler for event type: Tick"},
      {WorkflowError::Timeout{30s}, "workflow timed out after 30s"},
      {WorkflowError::Timeout{1500ms}, "workflow timed out after 1.5s"},
      {WorkflowError::Timeout{250ms}, "workflow timed out after 250ms"},
      {WorkflowError::Timeout{1500us}, "workflow timed out after 1.5ms"},
      {WorkflowError::Timeout{12500ns}, "workflow timed out after 12.5\u00b5s"},
      {WorkflowError::Timeout{7ns}, "workflow timed out after 7ns"},
      {WorkflowError::Timeout{1s + 1ns}, "workflow timed out after 1.000000001s"},
      {WorkflowError::StepFailed{"fetch", BoxedError("boom")}, "step 'fetch' failed: boom"},
      {WorkflowError::ChannelClosed{}, "internal channel closed"},
      {WorkflowError::ValidationFailed{"no steps"}, "workflow validation failed: no steps"},
      {WorkflowError::Context{"bad"}, "context error: bad"},
      {WorkflowError::Serialization{
           vornex::serde::Error::syntax(vornex::serde::Syntax::ExpectedValue).at({1, 1})},
       "serialization error: expected value at line 1 column 1"},
      {WorkflowError::BinarySerialization{"depth limit exceeded"},
       "binary serialization error: depth limit exceeded"},
      {WorkflowError::SnapshotVersionMismatch{2, 1},
       "snapshot version 2 is newer than supported version 1"},
      {WorkflowError::Paused{}, "workflow paused"},
      {WorkflowError::Aborted{}, "workflow aborted"},
      {WorkflowError::Finished{}, "workflow run has finished"},
      {WorkflowError::SessionRefsNotRestored{{"bad"}},
       "session refs cannot be restored from snapshot: [\"bad\"]"},
      {WorkflowError::InputRequired{"r1", "name?", nullptr},
       "workflow paused for input: request_id=r1"},
      {WorkflowError::SessionRefsNotSerializable{{"a", "b"}},
       "session refs cannot be serialized for snapshot: [\"a\", \"b\"]"},
      {WorkflowError::SessionRefsNotSerializable{{}},
       "session refs cannot be serialized for snapshot: []"},
      {WorkflowError::SessionRefsNotSerializable{{"q\"b\\"}},
       "session refs cannot be serialized for snapshot: [\"q\\\"b\\\\\"]"},
      {WorkflowError::UnknownStep{"s1"},
       "unknown step id `s1` \u2014 not found in step deserializer registry"},
      {WorkflowError::Other{BoxedError("plain message")}, "plain message"},
      {WorkflowError::StepTimeout{"fetch", 5000}, "step 'fetch' timed out after 5000ms"},
      {WorkflowError::SubWorkflowFailed{"child", "oops"}, "sub-workflow 'child' failed: oops"},
  };
  // The variant name is added to a failure because the loop gives every row the same source
  // position.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.error.name();
}

TEST(WorkflowError, DebugFormAndSource) {
  // The debug form follows the shape of the variant: a bare name without data, braces with field
  // names for several fields, and parentheses around a single unnamed value.
  EXPECT_EQ(WorkflowError(WorkflowError::ChannelClosed{}).debug(), "ChannelClosed");
  EXPECT_EQ(WorkflowError(WorkflowError::StepTimeout{"f", 5}).debug(), "StepTimeout { step_name: \"f\", elapsed_ms: 5 }");
  EXPECT_EQ(WorkflowError(WorkflowError::Context{"x"}).debug(), "Context(\"x\")");
  // A NUL is written "\0", as every other quoted string in the system writes it.
  EXPECT_EQ(WorkflowError(WorkflowError::Context{std::string("a\0b", 3)}).debug(),
            "Context(\"a\\0b\")");

  // The error is held in a named variable so that it outlives the pointer from source(), which is
  // dereferenced two lines below.
  const WorkflowError step = WorkflowError::StepFailed{"s", BoxedError("cause")};
  ASSERT_NE(step.source(), nullptr);
  EXPECT_EQ(step.source()->message, "cause");
  // The temporary lives until the end of the statement, which is enough because the pointer is
  // only compared with null.
  EXPECT_NE(WorkflowError(WorkflowError::Serialization{vornex::serde::Error::custom("e")}).source(), nullptr);
  // A variant that holds only text or nothing has no cause to report, so source() gives null.
  EXPECT_EQ(WorkflowError(WorkflowError::NoHandler{"t"}).source(), nullptr);
  EXPECT_EQ(WorkflowError(WorkflowError::Paused{}).source(), nullptr);
}
