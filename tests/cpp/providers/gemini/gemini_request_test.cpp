// The Gemini content body: golden bodies, parts, function calls and responses, settings, model ids.
#include <gtest/gtest.h>

#include "providers/gemini/request.h"
#include "serde/serde.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace vornex::providers {
namespace {

using namespace llm;
using testing::msg;
using testing::text_of;

// Builds a tool message in the shapes the tests need. Without a call id it is no longer sent as a
// function response, without a name the response is called "unknown", and without a result the
// message content supplies the response.
ChatMessage tool_msg(std::optional<std::string> call_id, std::optional<std::string> name,
                     MessageContent content, std::optional<ToolOutput> result = std::nullopt) {
  ChatMessage m = msg(Role::Tool, std::move(content));
  m.tool_call_id = std::move(call_id);
  m.name = std::move(name);
  m.tool_result = std::move(result);
  return m;
}

// Puts nearly every request feature into one conversation and compares the whole body as text, so
// a change in member order, a default or a dropped field shows up here. Object members come out in
// alphabetical order.
TEST(GeminiRequestBody, GoldenFullRequest) {
  CompletionRequest r;
  r.messages.push_back(msg(Role::System, std::string("Be brief.")));
  // Base64 sources become inlineData and URLs become fileData. Parts given no MIME type get a
  // default for their kind: image/png, audio/mp3 or video/mp4. The file's name, d.pdf, is not
  // sent.
  r.messages.push_back(
      msg(Role::User, std::vector<ContentPart>{
                          TextPart{"Describe"},
                          ImageContent{source::Base64{"iVBOR"}, std::nullopt},
                          AudioContent{source::Base64{"SUQz"}, {}, {}},
                          VideoContent{source::Url{"https://x/v"}, {}, {}},
                          FileContent{source::Url{"https://x/d.pdf"}, "application/pdf", "d.pdf"},
                      }));
  // The empty text part is left out of the body, so the model turn opens with "On it." and the
  // function calls follow the text.
  ChatMessage calls =
      msg(Role::Assistant, std::vector<ContentPart>{TextPart{""}, TextPart{"On it."}});
  // The second call has null arguments and is still written with "args":null. The call ids c1 and
  // c2 don't appear in the body; a response is tied to its call by name.
  calls.tool_calls = {{"c1", "lookup", json::Value{{"q", "cats"}}}, {"c2", "count", json::Value()}};
  r.messages.push_back(calls);
  // The result is already a JSON object, so it is used as the response unchanged.
  r.messages.push_back(tool_msg("c1", "lookup", std::string(""),
                                ToolOutput{json::Value{{"hits", 2}}, std::nullopt}));
  // A bare 42 is not an object and is wrapped as {"result":42}. With no name on the message, the
  // response is named "unknown". The two tool messages stay two separate user contents.
  r.messages.push_back(tool_msg("c2", std::nullopt, std::string(""), ToolOutput{42, std::nullopt}));
  // A system message late in the conversation leaves no entry in contents. It is joined to the
  // first one with a blank line in systemInstruction.
  r.messages.push_back(msg(Role::System, std::string("Metric units.")));
  r.messages.push_back(msg(Role::Assistant, std::string("Hello")));
  r.tools = {{"lookup", "", json::Value{{"type", "object"}}}};
  // 0.7 has no exact float value, and widening it to double gives the 0.699999988079071 in the
  // expected text. The 0.5 used for top_p is exact and prints as it is.
  r.temperature = 0.7f;
  r.max_tokens = 256;
  r.top_p = 0.5f;
  r.model = "ignored-in-body";
  // For the json_schema type only the inner schema is sent, as responseSchema; the wrapper and its
  // name are dropped.
  r.response_format = json::Value{
      {"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", {{"type", "object"}}}}}};

  EXPECT_EQ(
      text_of(build_gemini_request_body(r)),
      R"({"contents":[)"
      R"({"parts":[{"text":"Describe"},)"
      R"({"inlineData":{"data":"iVBOR","mimeType":"image/png"}},)"
      R"({"inlineData":{"data":"SUQz","mimeType":"audio/mp3"}},)"
      R"({"fileData":{"fileUri":"https://x/v","mimeType":"video/mp4"}},)"
      R"({"fileData":{"fileUri":"https://x/d.pdf","mimeType":"application/pdf"}}],"role":"user"},)"
      R"({"parts":[{"text":"On it."},{"functionCall":{"args":{"q":"cats"},"name":"lookup"}},)"
      R"({"functionCall":{"args":null,"name":"count"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"lookup","response":{"hits":2}}}],"role":"user"},)"
      R"({"parts":[{"functionResponse":{"name":"unknown","response":{"result":42}}}],"role":"user"},)"
      R"({"parts":[{"text":"Hello"}],"role":"model"}],)"
      R"("generationConfig":{"maxOutputTokens":256,"responseMimeType":"application/json",)"
      R"("responseSchema":{"type":"object"},"temperature":0.699999988079071,"topP":0.5},)"
      R"("systemInstruction":{"parts":[{"text":"Be brief.\n\nMetric units."}]},)"
      R"("tools":[{"functionDeclarations":[{"description":"","name":"lookup","parameters":{"type":"object"}}]}]})");
}

// Members with nothing to say are left out of the minimal body, but contents is always written,
// even as an empty array. An empty system message still produces a systemInstruction with empty
// text, unlike the empty text part dropped in the test above.
TEST(GeminiRequestBody, GoldenMinimalAndSystemOnly) {
  CompletionRequest r({msg(Role::User, std::string("Hi"))});
  EXPECT_EQ(text_of(build_gemini_request_body(r)),
            R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}]})");
  CompletionRequest system_only({msg(Role::System, std::string(""))});
  EXPECT_EQ(text_of(build_gemini_request_body(system_only)),
            R"({"contents":[],"systemInstruction":{"parts":[{"text":""}]}})");
}

// Each setting is written only if it is set, and the whole generationConfig block disappears when
// none is. Set is not the same as non-zero: max_tokens 0 is sent as 0. NaN has no JSON form and
// comes out as null.
TEST(GeminiRequestBody, GenerationSettings) {
  struct Case {
    const char* name;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> top_p;
    std::optional<json::Value> format;
    const char* config;  // nullptr: no generationConfig
  };
  // The response format decides by its type: json_object asks for JSON without a schema, text asks
  // for nothing, and any other shape here, such as type array, is taken as the schema itself. A
  // json_schema value lacking the inner schema also goes out whole.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, {}, nullptr},
      {"plain values",
       0.5f,
       0u,
       std::numeric_limits<float>::quiet_NaN(),
       {},
       R"({"maxOutputTokens":0,"temperature":0.5,"topP":null})"},
      {"json_object asks only for the JSON type",
       {},
       {},
       {},
       json::Value{{"type", "json_object"}},
       R"({"responseMimeType":"application/json"})"},
      {"a bare schema is the schema",
       {},
       {},
       {},
       json::Value{{"type", "array"}},
       R"({"responseMimeType":"application/json","responseSchema":{"type":"array"}})"},
      {"json_schema without a schema member",
       {},
       {},
       {},
       json::Value{{"type", "json_schema"}, {"json_schema", {{"name", "x"}}}},
       R"({"responseMimeType":"application/json","responseSchema":{"json_schema":{"name":"x"},"type":"json_schema"}})"},
      {"plain text asks for nothing", {}, {}, {}, json::Value{{"type", "text"}}, nullptr},
  };
  for (const auto& c : cases) {
    CompletionRequest r({msg(Role::User, std::string("u"))});
    r.temperature = c.temperature;
    r.max_tokens = c.max_tokens;
    r.top_p = c.top_p;
    r.response_format = c.format;
    const json::Value body = build_gemini_request_body(r);
    // The block must be absent, not just empty: an empty generationConfig object would fail here.
    if (c.config == nullptr) {
      EXPECT_FALSE(body.contains("generationConfig")) << c.name;
    } else {
      EXPECT_EQ(text_of(body["generationConfig"]), c.config) << c.name;
    }
    EXPECT_FALSE(body.contains("tools")) << c.name;
  }
}

// Shows what becomes the function's response. A payload override wins over the result data, and
// without a result the message content is used. Values that aren't objects are wrapped under
// "result", except a raw payload for Gemini, which is sent untouched.
TEST(GeminiRequestBody, FunctionResponses) {
  // Carries no MIME type, so the expected bodies show the image/png default.
  const ImageContent url_image{source::Url{"https://x/i.png"}, std::nullopt};
  struct Case {
    const char* name;
    ChatMessage message;
    const char* contents;
  };
  // Text parts are joined with a newline into the result, while media can't go there and follows
  // in a second user content. With no text the response is an empty object. In the override cases
  // the data is 1, so a 1 in the output would mean the override was ignored.
  const Case cases[] = {
      {"no result, text", tool_msg("c", "f", std::string("sunny")),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"sunny"}}}],"role":"user"}])"},
      {"no result, single image", tool_msg("c", "f", url_image),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{}}}],"role":"user"},)"
       R"({"parts":[{"fileData":{"fileUri":"https://x/i.png","mimeType":"image/png"}}],"role":"user"}])"},
      {"no result, parts split",
       tool_msg("c", "f", std::vector<ContentPart>{TextPart{"a"}, url_image, TextPart{"b"}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"a\nb"}}}],"role":"user"},)"
       R"({"parts":[{"fileData":{"fileUri":"https://x/i.png","mimeType":"image/png"}}],"role":"user"}])"},
      {"unsendable extra parts leave no second content",
       tool_msg("c", "f", std::vector<ContentPart>{ImageContent{source::File{"/x"}, {}}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{}}}],"role":"user"}])"},
      {"override text", tool_msg("c", "f", std::string(""), ToolOutput{1, payload::Text{"T"}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"T"}}}],"role":"user"}])"},
      {"override json array",
       tool_msg("c", "f", std::string(""), ToolOutput{1, payload::Json{json::Value::array({1})}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":[1]}}}],"role":"user"}])"},
      {"override parts",
       tool_msg("c", "f", std::string(""), ToolOutput{1, payload::Parts{{TextPart{"t"}}}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":"t"}}}],"role":"user"}])"},
      {"raw for gemini, even a non-object",
       tool_msg("c", "f", std::string(""),
                ToolOutput{1, payload::ProviderRaw{ProviderId::Gemini, json::Value("raw")}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":"raw"}}],"role":"user"}])"},
      {"raw for another provider falls back to the data",
       tool_msg("c", "f", std::string(""),
                ToolOutput{7, payload::ProviderRaw{ProviderId::Anthropic, json::Value("raw")}}),
       R"([{"parts":[{"functionResponse":{"name":"f","response":{"result":7}}}],"role":"user"}])"},
      {"no tool-call id: a user message of its content",
       tool_msg(std::nullopt, "f", std::string("x")),
       R"([{"parts":[{"text":"x"}],"role":"user"}])"},
  };
  for (const auto& c : cases) {
    CompletionRequest r({c.message});
    // Only contents is compared, and as a whole array, so an extra or absent second content fails
    // the case.
    EXPECT_EQ(text_of(build_gemini_request_body(r)["contents"]), c.contents) << c.name;
  }
}

// Content that can't be sent is dropped with a warning and the request is still built. Three parts
// are dropped here: a local file, an unresolved handle, and a file id that belongs to another
// provider.
TEST(GeminiRequestBody, MediaSourcesAndDroppedContent) {
  // Has to exist before the body is built, since the warnings are logged during that call.
  testing::LogCapture log;
  ContentHandle handle{"h-9", ContentKind::Image, {}, {}, {}};
  CompletionRequest r({
      msg(Role::User,
          std::vector<ContentPart>{
              TextPart{"t"},
              AudioContent{source::File{"/tmp/a.mp3"}, {}, {}},
              ImageContent{source::Url{"https://x/i"}, std::nullopt},
          }),
      msg(Role::User, ImageContent{source::Handle{handle}, {}}),
      msg(Role::User,
          std::vector<ContentPart>{
              ImageContent{source::ProviderFile{ProviderId::Gemini, "files/abc"}, {}},
              ImageContent{source::ProviderFile{ProviderId::OpenAi, "file-1"}, {}},
              FileContent{source::Base64{"JVBER"}, "application/pdf", "x.pdf"},
          }),
  });
  const json::Value c = build_gemini_request_body(r)["contents"];
  EXPECT_EQ(text_of(c[0]["parts"]),
            R"([{"text":"t"},{"fileData":{"fileUri":"https://x/i","mimeType":"image/png"}}])");
  // The message loses its only part but keeps its place with an empty parts list, so the third
  // message is still at index 2.
  EXPECT_EQ(text_of(c[1]["parts"]), "[]");
  // Gemini's own file id is passed on as the fileUri. The OpenAi one between the two surviving
  // parts is gone, and their order is kept.
  EXPECT_EQ(text_of(c[2]["parts"]),
            R"([{"fileData":{"fileUri":"files/abc","mimeType":"image/png"}},)"
            R"({"inlineData":{"data":"JVBER","mimeType":"application/pdf"}}])");
  EXPECT_EQ(log.count("gemini: local file source is not supported \u2014 use a URL or base64 "
                      "source instead; audio content dropped."),
            1u);
  EXPECT_EQ(
      log.count("ContentHandle requires a wired ContentStore to resolve; image content dropped."),
      1u);
  EXPECT_EQ(log.count("rehost; image content dropped."), 1u);
  // One line for each dropped part and no others: using a default MIME type, as the URL image
  // does, is not logged.
  EXPECT_EQ(log.lines().size(), 3u);
}

// The base URL may end in a slash or not, and the result has exactly one before "models". The
// method name follows the model after a colon, and the streaming form adds alt=sse.
TEST(GeminiUrls, JoinedWithOneSlash) {
  EXPECT_EQ(gemini_completion_url("http://127.0.0.1:8/v1beta", "m"),
            "http://127.0.0.1:8/v1beta/models/m:generateContent");
  EXPECT_EQ(gemini_streaming_url("http://127.0.0.1:8/v1beta/", "m"),
            "http://127.0.0.1:8/v1beta/models/m:streamGenerateContent?alt=sse");
}

}  // namespace
}  // namespace vornex::providers
