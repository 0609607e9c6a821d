// Chat-completions bodies, byte for byte, in the three dialects; the content mapping with its
// dropped parts and their warnings.
#include "providers/openai/request_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "support/log_capture.h"

namespace vornex::providers::openai {
namespace {

using llm::ChatMessage;
using llm::CompletionRequest;
using llm::Role;

// Builds requests by hand, runs them through build_chat_body and compares the result as compact
// JSON text, so key order and number formatting count as much as content. The small builders at
// the top make messages and parts, cases() collects requests with their expected bodies, and the
// byte-exact test walks that table. Object keys appear in alphabetical order in the expected text,
// whatever order the request set them in. A log capture around the build counts the warnings,
// which is how dropped content is noticed. Two further tests pin the warning texts and the
// splitting of a tool message into text and media.
ChatMessage msg(Role role, llm::MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The request's own model stays unset, so bodies made from it show the model name passed to
// build_chat_body.
CompletionRequest user(std::string text) {
  return CompletionRequest({msg(Role::User, std::move(text))});
}

// The message content is left as an empty string; the text expected in the bodies comes from
// `tool_result`.
ChatMessage tool_message(std::string id, llm::ToolOutput output) {
  ChatMessage m = msg(Role::Tool, std::string());
  m.tool_call_id = std::move(id);
  m.tool_result = std::move(output);
  return m;
}

llm::ContentPart image_url(std::string url) {
  return llm::ImageContent{llm::source::Url{std::move(url)}, std::nullopt};
}
// A local file cannot be sent by this builder, so such a part is the handy way to provoke a drop
// and its warning.
llm::ContentPart image_file(std::string path) {
  return llm::ImageContent{llm::source::File{std::move(path)}, std::nullopt};
}

// One request with the settings to build it under and the exact text it must give. `name` is
// printed on failure and is the only way to tell which entry went wrong.
struct Case {
  const char* name;
  CompletionRequest request;
  Dialect dialect;
  bool stream;
  const char* body;
  std::size_t warnings;  // dropped parts, one warning each
};

// Each entry takes a copy of the request, so a block may push `r`, change a few fields and push it
// again without disturbing the earlier entry.
std::vector<Case> cases() {
  std::vector<Case> out;
  const Dialect openai = Dialect::openai(), compat = Dialect::compat(), azure = Dialect::azure();

  out.push_back(
      {"minimal", user("hi"), openai, false,
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4.1","stream":false})", 0});
  // A stream asks for no stream options, in any dialect (Azure's below).
  for (const auto& [name, dialect] :
       {std::pair{"minimal stream", openai}, std::pair{"minimal stream, compat", compat}}) {
    out.push_back(
        {name, user("hi"), dialect, true,
         R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4.1","stream":true})", 0});
  }

  {
    CompletionRequest r = user("x");
    // 0.7 has no exact float. Widened to double, the nearest one prints as 0.699999988079071, and
    // that is the text expected in the body.
    r.temperature = 0.7f;
    // JSON has no NaN or infinity. The setting is still sent, as null, and is not left out.
    r.top_p = std::numeric_limits<float>::quiet_NaN();
    r.max_tokens = 100;
    // An empty model counts as set: the body carries "" and does not fall back to "gpt-4.1".
    r.model = "";
    out.push_back(
        {"float32 settings, NaN, max_completion_tokens, empty model", r, openai, false,
         R"({"max_completion_tokens":100,"messages":[{"content":"x","role":"user"}],"model":"","stream":false,"temperature":0.699999988079071,"top_p":null})",
         0});
    // Same request, other dialect: only the name of the token limit changes, from
    // `max_completion_tokens` to `max_tokens`.
    out.push_back(
        {"max_tokens in the compatible dialect", r, compat, false,
         R"({"max_tokens":100,"messages":[{"content":"x","role":"user"}],"model":"","stream":false,"temperature":0.699999988079071,"top_p":null})",
         0});
    r.temperature = std::numeric_limits<float>::infinity();
    // A whole float keeps its decimal point, so 1.0f must print as 1.0 and not 1.
    r.top_p = 1.0f;
    // Azure shares the `max_completion_tokens` name with the OpenAI dialect but has no `model`
    // key, whether the request sets a model or not.
    out.push_back(
        {"azure: no model, infinity is null", r, azure, true,
         R"({"max_completion_tokens":100,"messages":[{"content":"x","role":"user"}],"stream":true,"temperature":null,"top_p":1.0})",
         0});
  }
  {
    CompletionRequest r = user("x");
    // A list that is set but empty is sent as `[]`; only an unset one is left out.
    r.modalities = std::vector<std::string>{};
    r.image_config = json::Value{{"size", "1k"}};
    r.audio_config = json::Value{{"voice", "v"}, {"format", "wav"}};
    r.response_format = json::Value{{"type", "json_object"}};
    out.push_back(
        {"media settings, json_object sent as it is", r, openai, false,
         R"({"audio":{"format":"wav","voice":"v"},"image_config":{"size":"1k"},"messages":[{"content":"x","role":"user"}],"modalities":[],"model":"gpt-4.1","response_format":{"type":"json_object"},"stream":false})",
         0});
    // `audio`, `image_config` and `modalities` vanish without a warning, while `response_format`
    // is still sent.
    out.push_back(
        {"azure leaves out media settings", r, azure, false,
         R"({"messages":[{"content":"x","role":"user"}],"response_format":{"type":"json_object"},"stream":false})",
         0});
  }
  {
    CompletionRequest r = user("x");
    // The type "object" marks a plain schema, not a response format. It ends up under
    // `json_schema.schema`, with the fixed name "structured_output" and `strict` set to true.
    r.response_format = json::Value{
        {"type", "object"}, {"properties", json::Value{{"a", json::Value{{"type", "string"}}}}}};
    out.push_back(
        {"a bare schema is wrapped", r, compat, false,
         R"({"messages":[{"content":"x","role":"user"}],"model":"gpt-4.1","response_format":{"json_schema":{"name":"structured_output","schema":{"properties":{"a":{"type":"string"}},"type":"object"},"strict":true},"type":"json_schema"},"stream":false})",
         0});
    // The type already says json_schema, so nothing is wrapped again and no `strict` is added to
    // what the caller gave.
    r.response_format =
        json::Value{{"type", "json_schema"},
                    {"json_schema", json::Value{{"name", "n"}, {"schema", json::Value::object()}}}};
    out.push_back(
        {"a json_schema format is sent as it is", r, compat, false,
         R"({"messages":[{"content":"x","role":"user"}],"model":"gpt-4.1","response_format":{"json_schema":{"name":"n","schema":{}},"type":"json_schema"},"stream":false})",
         0});
  }
  {
    CompletionRequest r = user("weather?");
    r.tools.push_back({"get_weather", "", json::Value{{"type", "object"}}});
    // Empty assistant text beside tool calls becomes a null `content`, not an empty string.
    ChatMessage assistant = msg(Role::Assistant, std::string());
    assistant.tool_calls.push_back(
        {"call_1", "get_weather", json::Value{{"city", "Oslo"}, {"days", 2}}});
    // Arguments always travel as JSON text inside a string, so a null value becomes the four
    // letters "null".
    assistant.tool_calls.push_back({"call_2", "noop", nullptr});
    r.messages.push_back(assistant);
    r.messages.push_back(tool_message("call_1", {json::Value{{"t", 3}}, std::nullopt}));
    // Tool results follow a different rule from arguments. The object above is written as JSON
    // text, {"t":3}, but a string result is sent as it is, without added quotes.
    r.messages.push_back(tool_message("call_2", {json::Value("plain"), std::nullopt}));
    out.push_back(
        {"tool follow-up", r, openai, false,
         R"({"messages":[{"content":"weather?","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\",\"days\":2}","name":"get_weather"},"id":"call_1","type":"function"},{"function":{"arguments":"null","name":"noop"},"id":"call_2","type":"function"}]},{"content":"{\"t\":3}","role":"tool","tool_call_id":"call_1"},{"content":"plain","role":"tool","tool_call_id":"call_2"}],"model":"gpt-4.1","stream":false,"tools":[{"function":{"description":"","name":"get_weather","parameters":{"type":"object"}},"type":"function"}]})",
         0});
  }
  {
    ChatMessage assistant = msg(Role::Assistant, std::string("ok"));
    // A string argument is a JSON value like the others, so it is encoded with its quotes. Sending
    // it bare would make the receiver parse text that is not JSON.
    assistant.tool_calls.push_back({"c", "f", json::Value("already text")});
    out.push_back(
        {"assistant text kept beside tool calls; string arguments double-encoded",
         CompletionRequest({assistant}), compat, false,
         R"({"messages":[{"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"\"already text\"","name":"f"},"id":"c","type":"function"}]}],"model":"gpt-4.1","stream":false})",
         0});
  }
  {
    // The raw payload replaces the data only when its provider matches the dialect. The compat
    // build sends {"raw":true}; the OpenAI build of the same request sends {"d":1}, and the
    // fallback logs nothing.
    llm::ToolOutput raw{
        json::Value{{"d", 1}},
        llm::payload::ProviderRaw{llm::ProviderId::OpenAiCompat, json::Value{{"raw", true}}}};
    CompletionRequest r({tool_message("t", raw)});
    out.push_back(
        {"provider_raw for the compatible family, compat builder", r, compat, false,
         R"({"messages":[{"content":"{\"raw\":true}","role":"tool","tool_call_id":"t"}],"model":"gpt-4.1","stream":false})",
         0});
    out.push_back(
        {"provider_raw for another family falls back to the data", r, openai, false,
         R"({"messages":[{"content":"{\"d\":1}","role":"tool","tool_call_id":"t"}],"model":"gpt-4.1","stream":false})",
         0});
  }
  {
    // The image lies between the two texts, yet they join as "a\nb" with one newline. The image
    // moves to a user message placed directly after the tool message.
    llm::ToolOutput parts{
        nullptr, llm::payload::Parts{
                     {llm::TextPart{"a"}, image_url("https://i/x.png"), llm::TextPart{"b"}}}};
    out.push_back(
        {"tool parts: text joined, media in a user message after it",
         CompletionRequest({tool_message("t", parts)}), openai, false,
         R"({"messages":[{"content":"a\nb","role":"tool","tool_call_id":"t"},{"content":[{"image_url":{"url":"https://i/x.png"},"type":"image_url"}],"role":"user"}],"model":"gpt-4.1","stream":false})",
         0});
    // The only medium is dropped with a warning. The follow-up message must then not appear at
    // all, since it would have an empty content list.
    llm::ToolOutput local{nullptr,
                          llm::payload::Parts{{llm::TextPart{"a"}, image_file("/tmp/x.png")}}};
    out.push_back(
        {"tool parts whose media are all dropped: no follow-up message",
         CompletionRequest({tool_message("t", local)}), openai, false,
         R"({"messages":[{"content":"a","role":"tool","tool_call_id":"t"}],"model":"gpt-4.1","stream":false})",
         1});
  }
  {
    // Twelve parts, of which the first seven are sent. An image without a media type is labelled
    // image/png, and files go out under `image_url`. The audio format is what follows the slash:
    // "audio/wav" gives "wav", "audio" has no slash and gives "mp3", and "audio/" gives an empty
    // string. The last five are dropped, including a provider file that belongs to OpenAi itself.
    std::vector<llm::ContentPart> parts{
        llm::TextPart{"look"},
        llm::ImageContent{llm::source::Base64{"AAAA"}, std::nullopt},
        llm::FileContent{llm::source::Base64{"JVBE"}, "application/pdf", "a.pdf"},
        llm::FileContent{llm::source::Url{"https://f/a.pdf"}, "application/pdf", std::nullopt},
        llm::AudioContent{llm::source::Base64{"UklG"}, "audio/wav", std::nullopt},
        llm::AudioContent{llm::source::Base64{"SUQz"}, std::string("audio"), std::nullopt},
        llm::AudioContent{llm::source::Base64{"SUQz"}, std::string("audio/"), std::nullopt},
        llm::AudioContent{llm::source::Url{"https://a/x.mp3"}, std::nullopt, std::nullopt},
        llm::VideoContent{llm::source::Url{"https://v/x.mp4"}, std::nullopt, std::nullopt},
        llm::ImageContent{llm::source::ProviderFile{llm::ProviderId::OpenAi, "file-1"},
                          std::nullopt},
        llm::FileContent{
            llm::source::Handle{llm::ContentHandle{"vornex_1", llm::ContentKind::Document}},
            "application/pdf", std::nullopt},
        llm::AudioContent{llm::source::File{"/tmp/a.wav"}, std::nullopt, std::nullopt},
    };
    out.push_back(
        {"every part kind; five dropped parts, one warning each",
         CompletionRequest({msg(Role::User, parts)}), openai, false,
         R"({"messages":[{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},{"image_url":{"url":"data:application/pdf;base64,JVBE"},"type":"image_url"},{"image_url":{"url":"https://f/a.pdf"},"type":"image_url"},{"input_audio":{"data":"UklG","format":"wav"},"type":"input_audio"},{"input_audio":{"data":"SUQz","format":"mp3"},"type":"input_audio"},{"input_audio":{"data":"SUQz","format":""},"type":"input_audio"}],"role":"user"}],"model":"gpt-4.1","stream":false})",
         5});
    // The message survives the loss of its only content and carries an empty list, not null or an
    // empty string.
    out.push_back(
        {"a whole-message image from a local file is an empty list",
         CompletionRequest(
             {msg(Role::User, llm::ImageContent{llm::source::File{"/x.png"}, std::nullopt})}),
         openai, false,
         R"({"messages":[{"content":[],"role":"user"}],"model":"gpt-4.1","stream":false})", 1});
  }
  {
    ChatMessage named = msg(Role::System, std::string("sys"));
    named.name = "never sent";
    out.push_back(
        {"the message name is never sent", CompletionRequest({named}), openai, false,
         R"({"messages":[{"content":"sys","role":"system"}],"model":"gpt-4.1","stream":false})",
         0});
  }
  return out;
}

TEST(BuildChatBody, ByteExactBodies) {
  for (auto& c : cases()) {
    // The capture must exist before the build and end with the iteration, so that each case counts
    // only its own lines. Inside these namespaces `testing` finds the project's own namespace
    // first, not GoogleTest's.
    testing::LogCapture log;
    const json::Value body = build_chat_body(c.request, "gpt-4.1", c.stream, c.dialect);
    EXPECT_EQ(compact_json(body), c.body) << c.name;
    // Every captured line counts, not just those about dropped parts, so an unrelated warning
    // would fail the case as well.
    EXPECT_EQ(log.lines().size(), c.warnings) << c.name;
  }
}

TEST(BuildChatBody, WarningTexts) {
  testing::LogCapture log;
  // Each of the four parts is dropped for a different reason, so each text below must turn up
  // exactly once.
  std::vector<llm::ContentPart> parts{
      llm::AudioContent{llm::source::Url{"https://a/x.mp3"}, std::nullopt, std::nullopt},
      llm::VideoContent{llm::source::Url{"https://v/x.mp4"}, std::nullopt, std::nullopt},
      image_file("/x.png"),
      llm::FileContent{llm::source::ProviderFile{llm::ProviderId::Anthropic, "f-9"}, "text/plain",
                       std::nullopt},
  };
  // Only the log matters here, so the returned body is ignored.
  build_chat_body(CompletionRequest({msg(Role::User, parts)}), "m", false, Dialect::openai());
  EXPECT_EQ(log.count("openai-compat: audio URL inputs are not supported; pass base64 data via "
                      "AudioContent::from_base64 instead. Audio content dropped."),
            1u);
  EXPECT_EQ(log.count("openai-compat: video chat input is not supported by this provider; video "
                      "content dropped."),
            1u);
  EXPECT_EQ(log.count("openai-compat: local file source is not supported — use a URL or base64 "
                      "source instead; image content dropped."),
            1u);
  EXPECT_EQ(log.count("ProviderFile from a different provider requires a wired ContentStore to "
                      "rehost; file content dropped."),
            1u);
  // The foreign provider must be named on a logged line too, so that a reader can tell where the
  // file id came from.
  EXPECT_EQ(log.count("source_provider=Anthropic"), 1u);
}

TEST(ContentAsText, OnlyToolMessages) {
  // For a message that is not a tool message the result is empty, even though this one holds the
  // text "x".
  auto [text, media] = content_as_text(msg(Role::User, std::string("x")), llm::ProviderId::OpenAi);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(media.empty());
  // Without a `tool_result` the message's own content is used: a lone image gives no text and one
  // media part.
  auto image =
      content_as_text(msg(Role::Tool, llm::ImageContent{llm::source::Url{"u"}, std::nullopt}),
                      llm::ProviderId::OpenAi);
  EXPECT_EQ(image.first, "");
  EXPECT_EQ(image.second.size(), 1u);
}

}  // namespace
}  // namespace vornex::providers::openai
