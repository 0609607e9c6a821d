// Content text, parts views and tool-result messages.
#include "llm/message.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

// Equal calls build equal values, so the tests below can put a fresh image() on both sides of a
// comparison.
ImageContent image() {
  return ImageContent{source::Url{"https://x/a.png"}, std::nullopt};
}

TEST(MessageContentText, Table) {
  struct Case {
    const char* name;
    MessageContent content;
    std::optional<std::string> text;
  };
  // No text and empty text are different results: a list with one empty TextPart gives "", while
  // an empty list or a lone image gives nullopt. The newline goes between text parts alone, so
  // "a", image, "b" joins to "a\nb" with no blank line for the image.
  const Case cases[] = {
      {"text", std::string("hi"), "hi"},
      {"image", image(), std::nullopt},
      {"parts joined", std::vector<ContentPart>{TextPart{"a"}, image(), TextPart{"b"}}, "a\nb"},
      {"only image part", std::vector<ContentPart>{image()}, std::nullopt},
      {"one empty text part", std::vector<ContentPart>{TextPart{""}}, ""},
      {"no parts", std::vector<ContentPart>{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_content_text(c.content), c.text) << c.name;
}

TEST(MessageContent, PartsViews) {
  FileContent pdf{source::Base64{"AAAA"}, "application/pdf", "a.pdf"};
  AudioContent clip{source::Url{"u"}, "audio/wav", 1.5f};
  VideoContent movie{source::File{"/tmp/v.mp4"}, std::nullopt, std::nullopt};
  MessageContent parts = std::vector<ContentPart>{TextPart{"t"}, pdf, clip, movie, pdf};
  // Asserted rather than expected, because the next line indexes element 1 and must not run on a
  // shorter view. The two pdf entries sit at positions 1 and 4 of the list, with audio and video
  // between them.
  ASSERT_EQ(file_parts(parts).size(), 2u);
  EXPECT_EQ(*file_parts(parts)[1], pdf);
  ASSERT_EQ(audio_parts(parts).size(), 1u);
  EXPECT_EQ(*audio_parts(parts)[0], clip);
  EXPECT_EQ(video_parts(parts).size(), 1u);
  // Content that holds no part list still gets an answer, an empty view.
  EXPECT_TRUE(file_parts(MessageContent(std::string("x"))).empty());
  EXPECT_TRUE(audio_parts(MessageContent(image())).empty());

  // A bare string or image is wrapped as a list of one, while a real list keeps its five entries,
  // the repeated pdf included.
  EXPECT_EQ(as_parts(std::string("x")), std::vector<ContentPart>{TextPart{"x"}});
  EXPECT_EQ(as_parts(image()), std::vector<ContentPart>{image()});
  EXPECT_EQ(as_parts(parts).size(), 5u);
}

TEST(NewToolResultMessage, Table) {
  struct Case {
    const char* name;
    ToolOutput output;
    std::string content;
    bool keeps_output;
  };
  // A string or null without an override fits in the content, so tool_result stays unset. The
  // object and number rows leave the content empty and store the whole output. An override forces
  // storing even for a string: "x" with an override gives "" as content, not "x".
  const Case cases[] = {
      {"string data", {json::Value("42 degrees"), std::nullopt}, "42 degrees", false},
      {"null data", {json::Value(), std::nullopt}, "", false},
      {"object data", {json::Value{{"temp", 42}}, std::nullopt}, "", true},
      {"number data", {json::Value(3), std::nullopt}, "", true},
      {"string data with override",
       {json::Value("x"), LlmPayload{payload::Text{"for the model"}}},
       "",
       true},
  };
  for (const auto& c : cases) {
    ChatMessage m = new_tool_result_message("call_1", "weather", c.output);
    EXPECT_EQ(m.role, Role::Tool) << c.name;
    EXPECT_EQ(m.tool_call_id, "call_1") << c.name;
    EXPECT_EQ(m.name, "weather") << c.name;
    EXPECT_TRUE(m.tool_calls.empty()) << c.name;
    EXPECT_EQ(m.content, MessageContent(c.content)) << c.name;
    EXPECT_EQ(m.tool_result.has_value(), c.keeps_output) << c.name;
    if (c.keeps_output) {
      // The whole ToolOutput is compared, so losing the override would fail the last row even if
      // the data survived.
      EXPECT_EQ(*m.tool_result, c.output) << c.name;
    }
  }
}

TEST(ToolResultView, TextOrStoredResult) {
  ChatMessage user;
  // A default message gives no view at all, which differs from the view with empty data that the
  // image-only message gives below.
  EXPECT_FALSE(tool_result_view(user));

  ChatMessage text;
  text.role = Role::Tool;
  text.content = std::string("42");
  EXPECT_EQ(tool_result_view(text)->data, json::Value("42"));  // text is never parsed
  EXPECT_EQ(tool_result_view(text)->llm_override, nullptr);

  // The copy keeps Role::Tool, so just the content differs. Without any text the data is an empty
  // string, not null.
  ChatMessage image_only = text;
  image_only.content = std::vector<ContentPart>{image()};
  EXPECT_EQ(tool_result_view(image_only)->data, json::Value(""));

  // Going through new_tool_result_message checks writer and view against each other: the object
  // and its override are stored in tool_result and must both come back.
  ChatMessage stored = new_tool_result_message("c", "f", {json::Value{{"a", 1}}, LlmPayload{payload::Text{"t"}}});
  auto view = tool_result_view(stored);
  EXPECT_EQ(view->data, (json::Value{{"a", 1}}));
  ASSERT_NE(view->llm_override, nullptr);
  EXPECT_EQ(*view->llm_override, LlmPayload{payload::Text{"t"}});
}

TEST(MessageContent, ImageParts) {
  // Each size is read in the same statement that creates the content, since the temporary is gone
  // once the statement ends.
  EXPECT_EQ(image_parts(image()).size(), 1u);
  EXPECT_EQ(image_parts(std::vector<ContentPart>{TextPart{"a"}, image(), image()}).size(), 2u);
  EXPECT_TRUE(image_parts(std::string("x")).empty());
}

}  // namespace
}  // namespace vornex::llm
