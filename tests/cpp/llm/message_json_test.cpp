// JSON forms of chat messages, content parts, media sources, content handles and tools.
#include "json_rows.h"

namespace vornex::llm {
namespace {

using testing::Row;
using testing::run_rows;
using testing::text;
using testing::value;
using testing::written;

// Content is tried against several forms, and when none fits this one message is given whatever
// the inner fault was. A bare number and a list holding one bad part therefore fail with the same
// text.
const std::string kUnmatched = "data did not match any variant of untagged enum MessageContent";
const std::string kRoles = "expected one of `system`, `user`, `assistant`, `tool`";
// Spliced into larger inputs below, which is why the closing braces of those rows stand in a
// separate literal.
const std::string kSource = R"({"type":"url","url":"u"})";

// These rows read from a JSON value, so no message carries a position. An "ok" row also has to
// pass the write and re-read checks in `outcome`, not just the first read.
TEST(ChatMessageJson, ReaderTable) {
  // Deduces a plain function pointer, the type that Row::read holds, so each row can name its own
  // reader.
  auto msg = value<ChatMessage>;
  // A role is a name or a map with that name as its single key. `tool_calls` may be absent but not
  // null, while `tool_call_id` may be null. In array form the first two elements are required and
  // the later ones may be left off. A lone object is accepted as content when it reads as an
  // image, with or without `type`, but a lone text part is not; it has to be inside a list.
  run_rows({
      {R"({"role":"user","content":"hi","extra":[1]})", msg, "ok"},
      {R"({"content":"hi"})", msg, "missing field `role`"},
      {R"({"role":"user"})", msg, "missing field `content`"},
      {R"({"role":"user","content":null})", msg, kUnmatched},
      {R"({"role":"User","content":"x"})", msg, "unknown variant `User`, " + kRoles},
      {R"({"role":{"user":null},"content":"x"})", msg, "ok"},
      {R"({"role":{},"content":"x"})", msg, "invalid value: map, expected map with a single key"},
      {R"({"role":{"user":null,"tool":null},"content":"x"})", msg,
       "invalid value: map, expected map with a single key"},
      {R"({"role":5,"content":"x"})", msg, "invalid type: integer `5`, expected string or map"},
      {R"({"role":null,"content":"x"})", msg, "invalid type: null, expected string or map"},
      {R"({"role":[],"content":"x"})", msg, "invalid type: sequence, expected string or map"},
      {R"({"role":"user","content":"x","tool_calls":null})", msg,
       "invalid type: null, expected a sequence"},
      {R"({"role":"tool","content":"x","tool_call_id":null})", msg, "ok"},
      {R"("hello")", msg, "invalid type: string \"hello\", expected struct ChatMessage"},
      {R"(["user"])", msg, "invalid length 1, expected struct ChatMessage with 6 elements"},
      {R"([])", msg, "invalid length 0, expected struct ChatMessage with 6 elements"},
      {R"(["user","hi"])", msg, "ok"},
      {R"(["assistant","",null,null,[{"id":"c","name":"n","arguments":{}}]])", msg, "ok"},
      {R"(["user","hi",null,null,[],null,7])", msg,
       "invalid length 7, expected fewer elements in array"},
      // Content forms.
      {R"({"role":"user","content":{"source":)" + kSource + "}}", msg, "ok"},
      {R"({"role":"user","content":{"type":"image","source":)" + kSource + "}}", msg, "ok"},
      {R"({"role":"user","content":{"type":"text","text":"a"}})", msg, kUnmatched},
      {R"({"role":"user","content":[]})", msg, "ok"},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"Image"}]})", msg,
       kUnmatched},
      {R"({"role":"user","content":[{"type":1,"source":)" + kSource + "}]}", msg, "ok"},
      {R"({"role":"user","content":7})", msg, kUnmatched},
  });
}

// The position is where the reader stopped, counted from 1. In this input the second `tool_calls`
// key fills columns 46 to 57, so the duplicate is reported at its closing quote, before its value
// is read.
TEST(ChatMessageJson, TextRouteCarriesPositions) {
  EXPECT_EQ(text<ChatMessage>(R"({"role":"user","content":"x","tool_calls":[],"tool_calls":[]})"),
            "duplicate field `tool_calls` at line 1 column 57");
  // Columns restart after each newline: on the third line the comma is column 1 and the repeated
  // key fills columns 2 to 10.
  EXPECT_EQ(text<ChatMessage>("{\"role\":\"user\",\n\"content\":\"x\"\n,\"content\":\"y\"}"),
            "duplicate field `content` at line 3 column 10");
  // A missing field is known only once the object ends, so the position is that of the closing
  // brace, column 16.
  EXPECT_EQ(text<ChatMessage>(R"({"content":"hi"})"), "missing field `role` at line 1 column 16");
  // The same seven-element array gives a length error in the value table above. Here the reader
  // stops at the 7 in column 32 after six elements and reports trailing characters, so the two
  // routes differ for this fault.
  EXPECT_EQ(text<ChatMessage>(R"(["user","hi",null,null,[],null,7])"),
            "trailing characters at line 1 column 32");
  // A complete message ends at column 30; the space after it is accepted, but the `x` at column 32
  // is not.
  EXPECT_EQ(text<ChatMessage>(R"({"role":"user","content":"hi"} x)"),
            "trailing characters at line 1 column 32");
}

TEST(ChatMessageJson, ReadValuesAndWrittenForm) {
  // Dereferences the result without a check, so it is only for inputs that are expected to read.
  auto read = [](std::string_view t) { return *serde::from_json_text<ChatMessage>(t); };
  ChatMessage image_only = read(R"({"role":"user","content":{"source":{"type":"url","url":"u"}}})");
  // A lone image object becomes the ImageContent alternative itself, not a list with one part. Its
  // text is nullopt and not an empty string, so callers can tell "no text" from "empty text".
  ASSERT_TRUE(std::holds_alternative<ImageContent>(image_only.content));
  EXPECT_EQ(message_content_text(image_only.content), std::nullopt);

  ChatMessage parts = read(R"({"role":"user","content":[{"type":"text","text":"a"},
      {"type":"image","source":{"type":"url","url":"u"}},{"type":"text","text":"b"}]})");
  // Text parts are joined with a newline and the image between them adds nothing, not even an
  // empty line.
  EXPECT_EQ(message_content_text(parts.content), "a\nb");

  ChatMessage role_object = read(R"({"role":{"user":null},"content":"x"})");
  EXPECT_EQ(role_object.role, Role::User);

  // The elements left off the end of the array take their defaults, so the tool-call list is
  // empty.
  ChatMessage two = read(R"(["user","hi"])");
  EXPECT_EQ(two.content, MessageContent(std::string("hi")));
  EXPECT_TRUE(two.tool_calls.empty());

  // Optional fields and an empty tool-call list are left out; the order is declaration order.
  ChatMessage tool =
      new_tool_result_message("call_1", "weather", ToolOutput{json::Value("sunny"), std::nullopt});
  // String output goes straight into `content`, and no `tool_result` is written.
  EXPECT_EQ(written(tool),
            R"({"role":"tool","content":"sunny","tool_call_id":"call_1","name":"weather"})");
  // Output that is not a string leaves `content` empty and is carried in `tool_result` instead.
  ChatMessage structured =
      new_tool_result_message("c", "t", ToolOutput{json::Value{{"b", 1}, {"a", 2}}, std::nullopt});
  // The record's own fields keep declaration order, but the keys inside the JSON data come out
  // sorted: `b` was given first and `a` is written first.
  EXPECT_EQ(
      written(structured),
      R"({"role":"tool","content":"","tool_call_id":"c","name":"t","tool_result":{"data":{"a":2,"b":1}}})");
  // Going through a JSON value sorts the record's fields as well, so `content` comes before
  // `role`. Text from the two routes must not be compared byte for byte.
  EXPECT_EQ(
      serde::to_json_value(structured)->dump(),
      R"({"content":"","name":"t","role":"tool","tool_call_id":"c","tool_result":{"data":{"a":2,"b":1}}})");
}

// Elements of one list may mix the object and array forms. A single message object is not taken as
// a list of one.
TEST(ChatMessageJson, ListReaderNeedsAnArray) {
  EXPECT_EQ(value<std::vector<ChatMessage>>(R"([{"role":"system","content":"s"},["user","u"]])"),
            "ok");
  EXPECT_EQ(value<std::vector<ChatMessage>>(R"({"role":"user"})"),
            "invalid type: map, expected a sequence");
}

// The same names as Role without `tool`, so a role that is valid in a chat message can fail here.
// The error is placed at the closing quote, the sixth character of `"tool"`.
TEST(TemplateRoleJson, NoToolRole) {
  EXPECT_EQ(text<TemplateRole>(R"("assistant")"), "ok");
  EXPECT_EQ(
      text<TemplateRole>(R"("tool")"),
      "unknown variant `tool`, expected one of `system`, `user`, `assistant` at line 1 column 6");
}

// The `type` key may stand anywhere in the object, and keys that the chosen kind does not use are
// ignored. When several fields are missing, the first in declaration order is reported: a bare
// `provider_file` complains about `provider`, not `id`.
TEST(ImageSourceJson, ReaderTable) {
  auto src = value<ImageSource>;
  const std::string kinds = "expected one of `url`, `base64`, `file`, `provider_file`, `handle`";
  // A provider may also be given by its index: of the seven names, 6 is the last one, `rez`, and 7
  // is out of range. The `type` tag does not accept an integer on this route. In array form the
  // tag comes first and is not counted, so `["provider_file","rez"]` has length 1. A handle's kind
  // may be a single-key map whose value is null or an empty object. A handle array needs at least
  // its id and kind and takes at most five elements.
  run_rows({
      {kSource, src, "ok"},
      {R"({"url":"u"})", src, "missing field `type`"},
      {R"({"url":"u","type":"url"})", src, "ok"},
      {R"("u")", src, "invalid type: string \"u\", expected internally tagged enum ImageSource"},
      {"null", src, "invalid type: null, expected internally tagged enum ImageSource"},
      {R"({"type":"URL","url":"u"})", src, "unknown variant `URL`, " + kinds},
      {R"({"type":"base64","data":"x","media_type":"image/png"})", src, "ok"},
      {R"({"type":"url","url":"u","data":"d"})", src, "ok"},
      {R"({"type":"url","url":5})", src, "invalid type: integer `5`, expected a string"},
      {R"({"type":"url"})", src, "missing field `url`"},
      {R"({"type":"file","path":"/tmp/a.png"})", src, "ok"},
      {R"({"type":"file","path":5})", src, "invalid type: integer `5`, expected path string"},
      {R"({"type":"provider_file","id":"f"})", src, "missing field `provider`"},
      {R"({"type":"provider_file","provider":"rez"})", src, "missing field `id`"},
      {R"({"type":"provider_file"})", src, "missing field `provider`"},
      {R"({"type":"provider_file","provider":"rez","id":""})", src, "ok"},
      {R"({"type":"provider_file","provider":"OpenAI","id":"f"})", src,
       "unknown variant `OpenAI`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, "
       "`gemini`, "
       "`responses`, `rez`"},
      {R"({"type":"provider_file","provider":{"gemini":null},"id":"f"})", src, "ok"},
      {R"({"type":"provider_file","provider":6,"id":"f"})", src, "ok"},
      {R"({"type":"provider_file","provider":7,"id":"f"})", src,
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"(["url","u"])", src, "ok"},
      {"[]", src, "missing field `type`"},
      {R"(["provider_file","rez"])", src,
       "invalid length 1, expected struct variant ImageSource::ProviderFile with 2 elements"},
      {R"(["url","a","b"])", src, "invalid length 2, expected 1 element in sequence"},
      {R"(["provider_file","rez","f","x"])", src,
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":1,"data":"x"})", src, "invalid type: integer `1`, expected variant identifier"},
      // Content handles, read by the handle reader.
      {R"({"type":"handle","handle":{"id":"h","kind":"image"}})", src, "ok"},
      {R"({"type":"handle","handle":{"id":"h","kind":"image","mime_type":null,"byte_size":10,"x":[1]}})",
       src, "ok"},
      {R"({"type":"handle","handle":{"kind":"image"}})", src, "missing field `id`"},
      {R"({"type":"handle","handle":{"id":"h"}})", src, "missing field `kind`"},
      {R"({"type":"handle","handle":{}})", src, "missing field `id`"},
      {R"({"type":"handle","handle":{"id":"h","kind":"Image"}})", src,
       "unknown variant `Image`, expected one of `image`, `audio`, `video`, `document`, "
       "`three_d_model`, `cad`, "
       "`archive`, `font`, `code`, `data`, `other`"},
      {R"({"type":"handle","handle":{"id":"h","kind":"three_d_model"}})", src, "ok"},
      {R"({"type":"handle","handle":{"id":"h","kind":{"cad":null}}})", src, "ok"},
      {R"({"type":"handle","handle":{"id":"h","kind":{"cad":{}}}})", src, "ok"},
      {R"({"type":"handle","handle":{"id":"h","kind":{"cad":5}}})", src,
       "invalid type: integer `5`, expected unit"},
      {R"({"type":"handle","handle":{"id":"h","kind":3}})", src,
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"handle","handle":{"id":"h","kind":"data","byte_size":-1}})", src,
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"handle","handle":{"id":"h","kind":"data","byte_size":2.5}})", src,
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"handle","handle":["h","video"]})", src, "ok"},
      {R"({"type":"handle","handle":["h"]})", src,
       "invalid length 1, expected struct ContentHandle with 5 elements"},
      {R"({"type":"handle","handle":["h","video",null,5,"n",7]})", src,
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"type":"handle","handle":"h"})", src,
       "invalid type: string \"h\", expected struct ContentHandle"},
  });
  // Null is accepted only because of the optional around the source. Other input goes to the plain
  // ImageSource reader, so the message for 5 names that type and not the optional.
  EXPECT_EQ(value<std::optional<ImageSource>>("null"), "ok");
  EXPECT_EQ(value<std::optional<ImageSource>>("5"),
            "invalid type: integer `5`, expected internally tagged enum ImageSource");
}

TEST(ImageSourceJson, TextRoute) {
  // A repeated key can be seen only in text. The second `type` ends at column 20, where the reader
  // stops.
  EXPECT_EQ(text<ImageSource>(R"({"type":"url","type":"url","url":"u"})"),
            "duplicate field `type` at line 1 column 20");
  EXPECT_EQ(text<ImageSource>(R"({"url":"u"})"), "missing field `type` at line 1 column 11");
  EXPECT_EQ(text<ImageSource>(R"(["url","u"])"), "ok");
}

// One fault, read from JSON text and from a JSON value, gives one message; the text adds
// where it stopped.
TEST(JsonRoutes, TextAndValueAgree) {
  // The tag argument carries no data; its type tells the generic lambda which T to read.
  auto both = [](const std::string& in, auto tag) {
    using T = typename decltype(tag)::type;
    auto from_text = serde::from_json_text<T>(in);
    // The parse result is dereferenced unchecked, so inputs must be well-formed JSON whose fault
    // lies in the shape or the names.
    auto from_value = serde::from_json_value<T>(*serde::parse_json_text(in));
    // A failed ASSERT returns from the lambda only, so the calls below still run for the other
    // inputs.
    ASSERT_FALSE(from_text.has_value()) << in;
    ASSERT_FALSE(from_value.has_value()) << in;
    // message() leaves out the position, which makes the two routes comparable. The next two
    // checks pin the difference: a position from text, none from a value.
    EXPECT_EQ(from_text.error().message(), from_value.error().message()) << in;
    EXPECT_TRUE(from_text.error().position().has_value()) << in;
    EXPECT_FALSE(from_value.error().position().has_value()) << in;
  };
  // The inputs cover an unknown name nested in a list, a missing field in a plain record, a
  // missing field in a tagged one and an array that is too short. An array that is too long does
  // not belong here, because its message depends on the route.
  both(R"({"tools":[],"messages":[{"role":"User","content":"x"}]})", serde::tag<CompletionRequest>);
  both(R"({"id":"c","name":"n"})", serde::tag<ToolCall>);
  both(R"({"type":"provider_file","provider":"rez"})", serde::tag<ImageSource>);
  both(R"(["image",{"type":"url","url":"u"}])", serde::tag<ContentPart>);

  // Keys in reverse declaration order read the same.
  EXPECT_EQ(*serde::from_json_text<ToolCall>(R"({"arguments":{},"name":"n","id":"c"})"),
            (ToolCall{"c", "n", json::Value::object()}));
}

// The `type` tag is written first, then the fields in declaration order.
TEST(ImageSourceJson, WrittenForms) {
  // The last two fields are unset and are left out of the written handle instead of appearing as
  // null.
  ContentHandle handle{"h1", ContentKind::Image, "image/png", std::nullopt, std::nullopt};
  EXPECT_EQ(written(ImageSource(source::Handle{handle})),
            R"({"type":"handle","handle":{"id":"h1","kind":"image","mime_type":"image/png"}})");
  EXPECT_EQ(written(ImageSource(source::ProviderFile{ProviderId::Rez, "f"})),
            R"({"type":"provider_file","provider":"rez","id":"f"})");
  EXPECT_EQ(written(ImageSource(source::Base64{"QUJD"})), R"({"type":"base64","data":"QUJD"})");
  // The ignored media_type does not come back.
  auto base64 = serde::from_json_text<ImageSource>(
      R"({"type":"base64","data":"x","media_type":"image/png"})");
  EXPECT_EQ(written(*base64), R"({"type":"base64","data":"x"})");
  // A path that is not UTF-8 cannot be written, on either route.
  ImageSource bad = source::File{std::filesystem::path(std::string("/tmp/\xFF.png"))};
  // The "error: " prefix comes from `written`; the value route below is asked directly and returns
  // the bare message.
  EXPECT_EQ(written(bad), "error: path contains invalid UTF-8 characters");
  EXPECT_EQ(serde::to_json_value(bad).error().text(), "path contains invalid UTF-8 characters");
}

// The result is the zero-based place in the list of names: `url` is 0, `base64` 1, `file` 2 and
// `provider_file` 3.
TEST(ImageSourceJson, VariantNameReader) {
  auto name = [](const char* t) -> std::string {
    auto r = image_source_variant_from_json(json::Value::parse(t));
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(name(R"("provider_file")"), "3");
  EXPECT_EQ(
      name(R"("URL")"),
      "unknown variant `URL`, expected one of `url`, `base64`, `file`, `provider_file`, `handle`");
  // An integer is refused even where it would be a valid index, as 1 is here.
  EXPECT_EQ(name("1"), "invalid type: integer `1`, expected variant identifier");
}

TEST(ContentPartJson, ReaderTable) {
  // Reads the part directly from a JSON value, where the `type` tag must be a name.
  auto part = value<ContentPart>;
  // Parts read inside a payload reach the part reader as buffered values, like message parts.
  auto in_payload = [](std::string_view p) {
    // The lambda must stay without captures, since only then does it convert to the function
    // pointer in Row::read. The view is copied into a std::string because it cannot be joined to a
    // literal with `+` here.
    return value<LlmPayload>(R"({"kind":"parts","parts":[)" + std::string(p) + "]}");
  };
  const std::string s = kSource;
  // `media_type` is required for a file, though it may be empty, and optional for the other kinds
  // that have a source. Array lengths leave out the tag, and optional fields still need a place:
  // `["image",source]` has length 1 and fails, while adding a null makes it read. Inside a payload
  // the tag may also be an index from 0 to 4: 1 reads as an image, 5 is an invalid value and -1 an
  // invalid type. A source nested in such a part accepts an index too.
  run_rows({
      {R"({"type":"image","source":)" + s + "}", part, "ok"},
      {R"({"type":"audio","source":)" + s + "}", part, "ok"},
      {R"({"type":"video","source":)" + s + R"(,"duration_seconds":3})", part, "ok"},
      {R"({"type":"file","source":)" + s + R"(,"media_type":""})", part, "ok"},
      {R"({"type":"file","source":)" + s + "}", part, "missing field `media_type`"},
      {R"({"type":"file","source":)" + s + R"(,"media_type":null})", part,
       "invalid type: null, expected a string"},
      {R"({"text":"a","type":"text"})", part, "ok"},
      {R"({"type":"text"})", part, "missing field `text`"},
      {R"({"type":"image"})", part, "missing field `source`"},
      {R"({"type":"Image","source":)" + s + "}", part,
       "unknown variant `Image`, expected one of `text`, `image`, `file`, `audio`, `video`"},
      {R"({"type":"image","source":)" + s + R"(,"filename":"x"})", part, "ok"},
      {R"({"type":"audio","source":)" + s + R"(,"duration_seconds":"x"})", part,
       "invalid type: string \"x\", expected f32"},
      {R"({"type":"image","source":)" + s + R"(,"media_type":5})", part,
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"image","source":"u"})", part,
       "invalid type: string \"u\", expected internally tagged enum ImageSource"},
      {"7", part, "invalid type: integer `7`, expected internally tagged enum ContentPart"},
      {R"(["text","a"])", part, "ok"},
      {R"(["image",)" + s + "]", part,
       "invalid length 1, expected struct ImageContent with 2 elements"},
      {R"(["image",)" + s + ",null]", part, "ok"},
      {R"(["file",)" + s + "]", part,
       "invalid length 1, expected struct FileContent with 3 elements"},
      {R"(["audio",)" + s + "]", part,
       "invalid length 1, expected struct AudioContent with 3 elements"},
      {R"(["video"])", part, "invalid length 0, expected struct VideoContent with 3 elements"},
      {R"(["text"])", part,
       "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {R"(["text","a","b"])", part, "invalid length 2, expected 1 element in sequence"},
      {R"(["file",)" + s + R"(,"m","f","x"])", part,
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":1,"source":)" + s + "}", part,
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":1,"source":)" + s + "}", in_payload, "ok"},
      {R"({"type":5,"source":)" + s + "}", in_payload,
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"type":-1,"source":)" + s + "}", in_payload,
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"Image","source":)" + s + "}", in_payload,
       "unknown variant `Image`, expected one of `text`, `image`, `file`, `audio`, `video`"},
      {R"({"type":"image","source":{"type":1,"data":"x"}})", in_payload, "ok"},
  });
}

TEST(ContentPartJson, WrittenForms) {
  ImageSource s = source::Url{"u"};
  // One part of each kind, with optional fields set in some and unset in others, so that one text
  // shows both what is written and what is left out.
  std::vector<ContentPart> parts = {
      TextPart{"hi"},
      ImageContent{s, std::nullopt},
      FileContent{s, "", std::nullopt},
      AudioContent{s, "audio/wav", 3.0f},
      VideoContent{s, std::nullopt, 1.1f},
  };
  // The file's empty `media_type` is still written because the field is required, while unset
  // optional fields vanish. A whole float keeps its fraction, 3.0, and 1.1f is written in its
  // short form.
  EXPECT_EQ(
      written(parts),
      R"([{"type":"text","text":"hi"},{"type":"image","source":{"type":"url","url":"u"}},)"
      R"({"type":"file","source":{"type":"url","url":"u"},"media_type":""},)"
      R"({"type":"audio","source":{"type":"url","url":"u"},"media_type":"audio/wav","duration_seconds":3.0},)"
      R"({"type":"video","source":{"type":"url","url":"u"},"duration_seconds":1.1}])");
  // In a JSON value the float is widened and the keys sorted.
  EXPECT_EQ(
      serde::to_json_value(parts[4])->dump(),
      R"({"duration_seconds":1.100000023841858,"source":{"type":"url","url":"u"},"type":"video"})");
  // A NaN duration is written as null and reads back as none.
  ContentPart nan = AudioContent{s, std::nullopt, std::numeric_limits<float>::quiet_NaN()};
  // A duration that is set but NaN keeps its key with null, whereas an unset duration has no key
  // at all. After reading back the two are the same.
  const std::string nan_text = written(nan);
  EXPECT_EQ(nan_text,
            R"({"type":"audio","source":{"type":"url","url":"u"},"duration_seconds":null})");
  auto back = serde::from_json_text<ContentPart>(nan_text);
  EXPECT_EQ(std::get<AudioContent>(*back).duration_seconds, std::nullopt);
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(written(std::vector<ContentPart>{}), "[]");

  auto three = serde::from_json_text<ContentPart>(
      R"({"type":"audio","source":{"type":"url","url":"u"},"duration_seconds":3})");
  // An integer in the JSON is accepted for a float field, so a duration of 3 need not be sent as
  // 3.0.
  EXPECT_EQ(std::get<AudioContent>(*three).duration_seconds, 3.0f);
}

// `arguments` takes any JSON value, including null or a string, but the key must be there. `data`
// in a tool output follows the same rule, so `{"data":null}` reads while an object with only
// `llm_override` fails.
TEST(ToolJson, ReaderTable) {
  auto call = value<ToolCall>;
  auto def = value<ToolDefinition>;
  // The optional makes a bare null readable as "no output"; other input meets the ToolOutput
  // reader and its messages.
  auto out = value<std::optional<ToolOutput>>;
  // The payload's tag key is `kind`, not `type`, and its names are matched with case.
  auto payload = value<LlmPayload>;
  const std::string payload_kinds = "expected one of `text`, `json`, `parts`, `provider_raw`";
  // Array forms differ by type. A ToolCall needs all three elements, while a ToolOutput may stop
  // after `data`. An empty array is a length error for these plain records, but for a payload it
  // is a missing `kind`, because the tag is looked for first. Payload lengths do not count the
  // tag, so `["provider_raw","gemini"]` has length 1 of 2. An integer `kind` is refused here.
  run_rows({
      {R"({"id":"c","name":"n","arguments":"{\"a\":1}"})", call, "ok"},
      {R"({"id":"c","name":"n"})", call, "missing field `arguments`"},
      {R"({"name":"n"})", call, "missing field `id`"},
      {R"({"id":"c","name":"n","arguments":null})", call, "ok"},
      {R"({"id":"c","name":"n","arguments":{},"type":"function"})", call, "ok"},
      {R"({"id":5,"name":"n","arguments":{}})", call,
       "invalid type: integer `5`, expected a string"},
      {"5", call, "invalid type: integer `5`, expected struct ToolCall"},
      {R"(["c","n"])", call, "invalid length 2, expected struct ToolCall with 3 elements"},
      {R"(["c","n",{},1])", call, "invalid length 4, expected fewer elements in array"},
      {R"({"name":"n","description":"d","parameters":{"type":"object"}})", def, "ok"},
      {R"({"name":"n","parameters":{}})", def, "missing field `description`"},
      {R"({"name":"n","description":null,"parameters":{}})", def,
       "invalid type: null, expected a string"},
      {"true", def, "invalid type: boolean `true`, expected struct ToolDefinition"},
      {R"(["n","d"])", def, "invalid length 2, expected struct ToolDefinition with 3 elements"},
      {R"({"data":null})", out, "ok"},
      {R"({"data":3,"llm_override":null})", out, "ok"},
      {R"({"llm_override":{"kind":"text","text":"x"}})", out, "missing field `data`"},
      {"null", out, "ok"},
      {"5", out, "invalid type: integer `5`, expected struct ToolOutput"},
      {R"(["x"])", out, "ok"},
      {R"(["x",{"kind":"json","value":1}])", out, "ok"},
      {"[]", out, "invalid length 0, expected struct ToolOutput with 2 elements"},
      {R"(["x",null,1])", out, "invalid length 3, expected fewer elements in array"},
      {R"({"value":[1],"kind":"json"})", payload, "ok"},
      {R"(["json",[1]])", payload, "ok"},
      {R"({"kind":"TEXT","text":"x"})", payload, "unknown variant `TEXT`, " + payload_kinds},
      {R"({"kind":"text"})", payload, "missing field `text`"},
      {R"({"text":"x"})", payload, "missing field `kind`"},
      {"[]", payload, "missing field `kind`"},
      {R"({"kind":5})", payload, "invalid type: integer `5`, expected variant identifier"},
      {R"("text")", payload,
       "invalid type: string \"text\", expected internally tagged enum LlmPayload"},
      {R"({"kind":"provider_raw","provider":"gemini","value":{}})", payload, "ok"},
      {R"({"kind":"provider_raw","provider":"Gemini","value":{}})", payload,
       "unknown variant `Gemini`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, "
       "`gemini`, "
       "`responses`, `rez`"},
      {R"({"kind":"provider_raw","provider":{"gemini":null},"value":{}})", payload, "ok"},
      {R"({"kind":"provider_raw","value":{}})", payload, "missing field `provider`"},
      {R"({"kind":"json"})", payload, "missing field `value`"},
      {R"({"kind":"parts","parts":[]})", payload, "ok"},
      {R"({"kind":"parts"})", payload, "missing field `parts`"},
      {R"(["provider_raw","gemini",{}])", payload, "ok"},
      {R"(["provider_raw","gemini"])", payload,
       "invalid length 1, expected struct variant LlmPayload::ProviderRaw with 2 elements"},
      {R"(["provider_raw","gemini",{},1])", payload,
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["text","a","b"])", payload, "invalid length 2, expected 1 element in sequence"},
      {R"(["parts"])", payload,
       "invalid length 0, expected struct variant LlmPayload::Parts with 1 element"},
  });
  // A single call object is not taken as a list of one, the same rule as for messages.
  EXPECT_EQ(value<std::vector<ToolCall>>(R"({"id":"c"})"),
            "invalid type: map, expected a sequence");
}

TEST(ToolJson, ValuesAndWrittenForms) {
  auto call = serde::from_json_text<ToolCall>(R"({"id":"c","name":"n","arguments":"{\"a\":1}"})");
  // The string stays a JSON string with its inner quotes, so code that needs an object has to
  // parse it itself.
  EXPECT_EQ(call->arguments, json::Value("{\"a\":1}"));  // not parsed
  auto out = serde::from_json_text<ToolOutput>(R"({"data":3,"llm_override":null})");
  // A null override reads as unset and is then left out, so the written text is shorter than the
  // input but means the same.
  EXPECT_EQ(written(*out), R"({"data":3})");
  auto json_payload = serde::from_json_text<LlmPayload>(R"({"value":[1],"kind":"json"})");
  // The object form with its tag last and the array form with its tag first give equal payloads.
  EXPECT_EQ(*json_payload, *serde::from_json_text<LlmPayload>(R"(["json",[1]])"));
  // The `{}` gives an empty JSON value, which is written as null. `value` is a required field of
  // this payload, so its key stays and the text can be read back.
  EXPECT_EQ(
      written(ToolOutput{json::Value("x"),
                         LlmPayload{payload::ProviderRaw{ProviderId::Anthropic, {}}}}),
      R"({"data":"x","llm_override":{"kind":"provider_raw","provider":"anthropic","value":null}})");
  // An empty parameters object is written as `{}` and not dropped, since the reader refuses a
  // definition with a missing field.
  EXPECT_EQ(written(ToolDefinition{"n", "d", json::Value::object()}),
            R"({"name":"n","description":"d","parameters":{}})");
}

}  // namespace
}  // namespace vornex::llm
