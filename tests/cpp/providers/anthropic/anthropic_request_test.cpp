// The Anthropic Messages body: golden bodies, system text, blocks, tool results, settings.
#include <gtest/gtest.h>

#include "providers/anthropic/request.h"
#include "serde/serde.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace vornex::providers {
namespace {

using namespace llm;
using testing::msg;
using testing::text_of;

// Builds the message that answers a tool call. Without a call_id it cannot be tied to a call and
// is sent as a plain user message. When a result is given, the tool_result is made from it and not
// from content, which is why many cases below pass empty text.
ChatMessage tool_msg(std::optional<std::string> call_id, MessageContent content,
                     std::optional<ToolOutput> result = std::nullopt) {
  ChatMessage m = msg(Role::Tool, std::move(content));
  m.tool_call_id = std::move(call_id);
  m.tool_result = std::move(result);
  return m;
}

// Gives the body as text, so key order and number format are compared too. The model
// claude-default shows up only when the request names none.
std::string body_text(const CompletionRequest& r, bool stream = false) {
  return text_of(build_anthropic_request_body(r, "claude-default", stream));
}

// One conversation that touches nearly every mapping: system text at two places, mixed parts, two
// tool calls with their results, a tool definition and the sampling settings.
TEST(AnthropicRequestBody, GoldenFullRequest) {
  CompletionRequest r;
  r.messages.push_back(msg(Role::System, std::string("Be brief.")));
  r.messages.push_back(msg(
      Role::User, std::vector<ContentPart>{
                      TextPart{"What is in these?"},
                      ImageContent{source::Base64{"iVBOR"}, std::nullopt},
                      FileContent{source::Url{"https://x/doc.pdf"}, "application/pdf", "doc.pdf"},
                  }));
  // Text and tool calls share one assistant message: in the body the text block comes first, then
  // the calls in their order.
  ChatMessage call = msg(Role::Assistant, std::string("Looking."));
  call.tool_calls = {{"tu_1", "lookup", json::Value{{"q", "cats"}}},
                     {"tu_2", "count", json::Value::object()}};
  r.messages.push_back(call);
  // The data is a number, not a string, so it is written as JSON inside a text block: 42 becomes
  // the text "42".
  r.messages.push_back(
      tool_msg("tu_1", std::string(""), ToolOutput{json::Value(42), std::nullopt}));
  // When a result has both data and an override payload, the model is sent the payload: "three"
  // goes out and {"n":3} does not.
  r.messages.push_back(
      tool_msg("tu_2", std::string(""),
               ToolOutput{json::Value{{"n", 3}}, LlmPayload{payload::Text{"three"}}}));
  // Sits between the tool results and the last answer, yet ends up in the top-level system text,
  // after the first system message and a blank line.
  r.messages.push_back(msg(Role::System, std::string("Use metric units.")));
  r.messages.push_back(msg(Role::Assistant, std::string("Done.")));
  r.tools = {{"lookup", "Find things", json::Value{{"type", "object"}}}};
  // Stored as a float and written as a double, so 0.7 appears as 0.699999988079071, while 0.5
  // below has an exact binary form and stays short.
  r.temperature = 0.7f;
  r.top_p = 0.5f;
  r.model = "claude-x";

  // Also fixes what is filled in or left out: an image without a media type is sent as image/png,
  // a document given by URL loses its file name and media type, and max_tokens is 4096 when the
  // request sets none.
  EXPECT_EQ(
      body_text(r),
      R"({"max_tokens":4096,"messages":[)"
      R"({"content":[{"text":"What is in these?","type":"text"},)"
      R"({"source":{"data":"iVBOR","media_type":"image/png","type":"base64"},"type":"image"},)"
      R"({"source":{"type":"url","url":"https://x/doc.pdf"},"type":"document"}],"role":"user"},)"
      R"({"content":[{"text":"Looking.","type":"text"},)"
      R"({"id":"tu_1","input":{"q":"cats"},"name":"lookup","type":"tool_use"},)"
      R"({"id":"tu_2","input":{},"name":"count","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":[{"text":"42","type":"text"}],"tool_use_id":"tu_1","type":"tool_result"}],"role":"user"},)"
      R"({"content":[{"content":"three","tool_use_id":"tu_2","type":"tool_result"}],"role":"user"},)"
      R"({"content":"Done.","role":"assistant"}],)"
      R"("model":"claude-x","stream":false,"system":"Be brief.\n\nUse metric units.",)"
      R"("temperature":0.699999988079071,)"
      R"("tools":[{"description":"Find things","input_schema":{"type":"object"},"name":"lookup"}],)"
      R"("top_p":0.5})");
}

// The smallest body: no system, tools or sampling keys, only the default for max_tokens and the
// default model.
TEST(AnthropicRequestBody, GoldenMinimalStreamingRequest) {
  CompletionRequest r({msg(Role::User, std::string("Hi"))});
  EXPECT_EQ(body_text(r, true), R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],)"
                                R"("model":"claude-default","stream":true})");
}

// Tells unset apart from set to an odd value: a setting that was given is sent even when it is 0,
// and one that was not leaves no key.
TEST(AnthropicRequestBody, SettingsOnlyWhenSet) {
  CompletionRequest r({msg(Role::User, std::string(""))});
  r.max_tokens = 0;
  // JSON has no NaN, so the setting turns into null while its key stays in the body.
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  r.temperature = 0.5f;
  const json::Value body = build_anthropic_request_body(r, "", false);
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_TRUE(body["top_p"].is_null());
  EXPECT_EQ(text_of(body["temperature"]), "0.5");
  EXPECT_EQ(body["model"], "");  // an empty default model is sent as it is
  // An empty user text is still sent as a string; the message is not dropped.
  EXPECT_EQ(body["messages"][0]["content"], "");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("system"));
}

TEST(AnthropicRequestBody, SystemText) {
  // An image has no place in the system text, so this message adds nothing to it.
  const auto image_only = msg(Role::System, ImageContent{source::Url{"https://x/a.png"}, {}});
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    // std::nullopt means that the body has no system key, while an empty string means that the key
    // is there with empty text. The image-only case and the empty-text case differ in just this.
    std::optional<std::string> system;
  };
  const Case cases[] = {
      {"image-only system message", {image_only, msg(Role::User, std::string("u"))}, std::nullopt},
      {"parts joined with a line feed",
       {msg(Role::System, std::vector<ContentPart>{TextPart{"a"}, TextPart{"b"}})},
       "a\nb"},
      {"empty system text still counts", {msg(Role::System, std::string(""))}, ""},
      {"system messages anywhere",
       {msg(Role::User, std::string("u")), msg(Role::System, std::string("A")),
        msg(Role::Assistant, std::string("x")), msg(Role::System, std::string("B"))},
       "A\n\nB"},
  };
  for (const auto& c : cases) {
    CompletionRequest r(c.messages);
    const json::Value body = build_anthropic_request_body(r, "m", false);
    if (c.system) {
      EXPECT_EQ(body["system"], *c.system) << c.name;
    } else {
      EXPECT_FALSE(body.contains("system")) << c.name;
    }
    // The API takes system text only at the top level, so no message may keep that role, wherever
    // it stood in the conversation.
    for (const auto& m : body["messages"]) EXPECT_NE(m["role"], "system") << c.name;
  }
}

// The Messages body gets no response_format key; the wanted schema is written into the system text
// as an instruction. The helper is tested first on its own, then through the whole body.
TEST(AnthropicRequestBody, StructuredOutputInstruction) {
  const json::Value schema = {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}};
  const std::string head =
      "You must respond with a JSON object that matches this exact JSON Schema:\n\n";
  const std::string tail =
      "\n\nRespond with ONLY the JSON object \u2014 no other text, no markdown, no code fences.";
  // The schema is printed with an indent of two spaces and its keys in alphabetical order, so
  // properties comes before type although the value was built the other way round.
  const std::string pretty =
      "{\n  \"properties\": {\n    \"a\": {\n      \"type\": \"integer\"\n    }\n  },\n"
      "  \"type\": \"object\"\n}";

  // The inner schema of a json_schema format; a bare schema as it is.
  json::Value wrapped = {{"type", "json_schema"},
                         {"json_schema", {{"name", "x"}, {"schema", schema}}}};
  EXPECT_EQ(json_schema_instruction(wrapped), head + pretty + tail);
  EXPECT_EQ(json_schema_instruction(schema), head + pretty + tail);
  // Has no json_schema member to unwrap, so the whole object is printed as if it were the schema.
  json::Value object_format = {{"type", "json_object"}};
  EXPECT_EQ(json_schema_instruction(object_format),
            head + "{\n  \"type\": \"json_object\"\n}" + tail);

  CompletionRequest r({msg(Role::System, std::string("S")), msg(Role::User, std::string("u"))});
  r.response_format = wrapped;
  const json::Value body = build_anthropic_request_body(r, "m", false);
  // The instruction goes before the caller's own system text, with a blank line between them.
  EXPECT_EQ(body["system"], head + pretty + tail + "\n\nS");
  EXPECT_FALSE(body.contains("response_format"));

  // Removes the system message, which leaves the instruction as the whole system text, with no
  // blank line at its end.
  r.messages.erase(r.messages.begin());
  EXPECT_EQ(build_anthropic_request_body(r, "m", false)["system"], head + pretty + tail);

  // A plain-text format asks for no JSON at all.
  r.response_format = json::Value{{"type", "text"}};
  EXPECT_FALSE(build_anthropic_request_body(r, "m", false).contains("system"));
}

// Walks through the sources of a tool_result's content in order of precedence: an override payload
// first, then the data, and the message text only when there is no result at all. Strings go out
// bare, other JSON values are wrapped in a text block, and raw content for this provider is passed
// on untouched.
TEST(AnthropicRequestBody, ToolResultContent) {
  // An override made of parts is expected in the form serde gives them, so the expected value is
  // produced by the same call.
  const json::Value parts_form = *serde::to_json_value(
      std::vector<ContentPart>{TextPart{"t"}, ImageContent{source::Url{"https://x/i.png"}, {}}});
  struct Case {
    const char* name;
    ChatMessage message;
    json::Value content;
  };
  // The form of any data that is not a string: a list with one text block that holds the value as
  // JSON text.
  const json::Value list42 = json::Value::array({{{"text", "42"}, {"type", "text"}}});
  const Case cases[] = {
      {"no tool result: the text as a string", tool_msg("c", std::string("sunny")), "sunny"},
      {"no tool result and no text: empty string", tool_msg("c", ImageContent{}), ""},
      {"string data", tool_msg("c", std::string(""), ToolOutput{"ok", {}}), "ok"},
      {"number data", tool_msg("c", std::string(""), ToolOutput{42, {}}), list42},
      {"override text", tool_msg("c", std::string(""), ToolOutput{42, payload::Text{"T"}}), "T"},
      {"override json string",
       tool_msg("c", std::string(""), ToolOutput{42, payload::Json{json::Value("J")}}), "J"},
      {"override json object",
       tool_msg("c", std::string(""), ToolOutput{1, payload::Json{json::Value{{"k", 1}}}}),
       json::Value::array({{{"text", "{\"k\":1}"}, {"type", "text"}}})},
      {"override parts",
       tool_msg("c", std::string(""),
                ToolOutput{1, payload::Parts{{TextPart{"t"},
                                              ImageContent{source::Url{"https://x/i.png"}, {}}}}}),
       parts_form},
      {"raw for anthropic",
       tool_msg("c", std::string(""),
                ToolOutput{1, payload::ProviderRaw{ProviderId::Anthropic, json::Value{{"r", 1}}}}),
       json::Value{{"r", 1}}},
      {"raw for another provider falls back to the data",
       tool_msg("c", std::string(""),
                ToolOutput{42, payload::ProviderRaw{ProviderId::OpenAi, json::Value{{"r", 1}}}}),
       list42},
  };
  // Each result is sent alone, so it is the first message. It has the role user, since the
  // Messages format has no tool role.
  for (const auto& c : cases) {
    CompletionRequest r({c.message});
    const json::Value body = build_anthropic_request_body(r, "m", false);
    const json::Value& entry = body["messages"][0];
    EXPECT_EQ(entry["role"], "user") << c.name;
    ASSERT_EQ(entry["content"].size(), 1u) << c.name;
    EXPECT_EQ(entry["content"][0]["type"], "tool_result") << c.name;
    EXPECT_EQ(entry["content"][0]["tool_use_id"], "c") << c.name;
    EXPECT_EQ(entry["content"][0]["content"], c.content) << c.name;
    EXPECT_FALSE(entry["content"][0].contains("is_error")) << c.name;
  }
}

TEST(AnthropicRequestBody, MessageShapes) {
  ChatMessage calls = msg(Role::Assistant, std::string(""));
  // The null arguments of the second call are kept as null in the body and not replaced by an
  // empty object. The empty text of this message adds no text block in front of the calls.
  calls.tool_calls = {{"a", "f", json::Value{{"x", 1}}}, {"b", "g", json::Value()}};
  ChatMessage calls_with_image =
      msg(Role::Assistant, std::vector<ContentPart>{ImageContent{source::Url{"u"}, {}}});
  calls_with_image.tool_calls = {{"c", "h", json::Value::object()}};
  CompletionRequest r({calls, calls_with_image, tool_msg("a", std::string("1")),
                       tool_msg("b", std::string("2")),
                       tool_msg(std::nullopt, std::string("plain"))});
  // Five messages go in and five come out, so an index here is also the position in the request.
  const json::Value m = build_anthropic_request_body(r, "m", false)["messages"];
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(text_of(m[0]),
            R"({"content":[{"id":"a","input":{"x":1},"name":"f","type":"tool_use"},)"
            R"({"id":"b","input":null,"name":"g","type":"tool_use"}],"role":"assistant"})");
  EXPECT_EQ(text_of(m[1]["content"]),
            R"([{"id":"c","input":{},"name":"h","type":"tool_use"}])");  // the image is not sent
  EXPECT_EQ(m[2]["role"], "user");
  EXPECT_EQ(m[3]["role"], "user");  // consecutive entries of one role are not merged
  // With no call id there is no tool_result block; the text becomes ordinary user content, as a
  // plain string.
  EXPECT_EQ(text_of(m[4]), R"({"content":"plain","role":"user"})");
}

// Content the provider cannot send is dropped with a log line, and the rest of the message still
// goes out. The three messages cover a drop next to text, a drop that leaves nothing, and drops
// scattered among parts that are kept.
TEST(AnthropicRequestBody, MediaSourcesAndDroppedContent) {
  testing::LogCapture log;
  // A handle only names stored content, so without a store there is no data or address to put in a
  // source.
  ContentHandle handle{"h-1", ContentKind::Image, {}, {}, {}};
  CompletionRequest r({
      msg(Role::User,
          std::vector<ContentPart>{
              TextPart{"look"},
              AudioContent{source::Url{"https://x/a.mp3"}, {}, {}},
              ImageContent{source::File{"/etc/passwd"}, {}},
          }),
      msg(Role::User, ImageContent{source::Handle{handle}, {}}),
      msg(Role::User,
          std::vector<ContentPart>{
              VideoContent{source::Url{"https://x/v.mp4"}, {}, {}},
              FileContent{source::File{"/tmp/a.pdf"}, "application/pdf", {}},
              ImageContent{source::ProviderFile{ProviderId::Anthropic, "file_1"}, {}},
              FileContent{
                  source::ProviderFile{ProviderId::OpenAi, "file-o"}, "application/pdf", {}},
              ImageContent{source::Base64{"QUJD"}, "image/jpeg"},
              FileContent{source::Base64{"JVBER"}, "application/pdf", "x.pdf"},
          }),
  });
  const json::Value m = build_anthropic_request_body(r, "m", false)["messages"];
  EXPECT_EQ(text_of(m[0]["content"]), R"([{"text":"look","type":"text"}])");
  // The only part was dropped, but the message stays with an empty list, so the positions of the
  // others do not shift.
  EXPECT_EQ(text_of(m[1]["content"]), "[]");
  // Three of the six parts survive, in their original order: the file id that belongs to Anthropic
  // and the two base64 sources. The video, the local file and the OpenAI file id are gone.
  EXPECT_EQ(
      text_of(m[2]["content"]),
      R"([{"source":{"file_id":"file_1","type":"file"},"type":"image"},)"
      R"({"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
      R"({"source":{"data":"JVBER","media_type":"application/pdf","type":"base64"},"type":"document"}])");

  EXPECT_EQ(log.count("anthropic: audio chat input is not supported; audio content dropped."), 1u);
  EXPECT_EQ(log.count("anthropic: video chat input is not supported; video content dropped."), 1u);
  EXPECT_EQ(log.count("anthropic: local file source is not supported \u2014 use a URL or base64 "
                      "source instead; image content dropped."),
            1u);
  EXPECT_EQ(log.count("source instead; file content dropped."), 1u);
  EXPECT_EQ(
      log.count("ContentHandle requires a wired ContentStore to resolve; image content dropped."),
      1u);
  // The log names the id as well, so the dropped content can be found.
  EXPECT_EQ(log.count("handle_id=h-1"), 1u);
  EXPECT_EQ(log.count("ProviderFile from a different provider requires a wired ContentStore to "
                      "rehost; document content dropped."),
            1u);
  EXPECT_EQ(log.count("file_id=file-o"), 1u);
  // Two parts are dropped from the first message, one from the second and three from the third:
  // six lines in all, one for each drop and none for the parts that were sent.
  EXPECT_EQ(log.lines().size(), 6u);
}

}  // namespace
}  // namespace vornex::providers
