// JSON forms of requests, responses, usage, timing, generated media and artifacts.
#include "json_rows.h"

namespace vornex::llm {
namespace {

using testing::run_rows;
using testing::text;
using testing::value;
using testing::written;

// A media object that the tables below splice into larger documents. Its metadata key has to stay
// although it is null, because the media reader rejects an object without it. Its length of 55
// characters matters as well: an expected error column further down depends on it.
const std::string kMedia = R"({"url":"u","media_type":{"type":"png"},"metadata":null})";

TEST(CompletionRequestJson, ReaderTable) {
  auto req = value<CompletionRequest>;
  // Both lists are required even when empty, while the other settings may be absent or null, and
  // an unknown key such as stream is ignored. 4294967296 is 2^32, one more than a u32 can hold. In
  // the array form each of the ten slots must be filled, with null where nothing is set. Too few
  // and too many elements give different messages: 9 names the struct and its size, 11 speaks of
  // fewer elements.
  run_rows({
      {R"({"messages":[],"tools":[]})", req, "ok"},
      {R"({"messages":[]})", req, "missing field `tools`"},
      {R"({"tools":[]})", req, "missing field `messages`"},
      {R"({"messages":[],"tools":[],"temperature":1})", req, "ok"},
      {R"({"messages":[],"tools":[],"temperature":null,"top_p":0.9})", req, "ok"},
      {R"({"messages":[],"tools":[],"max_tokens":-1})", req,
       "invalid value: integer `-1`, expected u32"},
      {R"({"messages":[],"tools":[],"max_tokens":1.5})", req,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"messages":[],"tools":[],"max_tokens":4294967296})", req,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"messages":[],"tools":[],"stream":true})", req, "ok"},
      {R"({"messages":[],"tools":[],"modalities":["image","text"],"response_format":{"type":"json_object"},)"
       R"("model":"m","image_config":{"size":"1024x1024"},"audio_config":[1]})",
       req, "ok"},
      {R"({"messages":[],"tools":[],"modalities":[1]})", req,
       "invalid type: integer `1`, expected a string"},
      {R"({"messages":{},"tools":[]})", req, "invalid type: map, expected a sequence"},
      {R"([[],[],null,null,null,null,null,null,null,null])", req, "ok"},
      {R"([[],[],null,null,null,null,null,null,null])", req,
       "invalid length 9, expected struct CompletionRequest with 10 elements"},
      {R"([[],[],null,null,null,null,null,null,null,null,null])", req,
       "invalid length 11, expected fewer elements in array"},
  });
}

TEST(CompletionRequestJson, ValuesAndWrittenForms) {
  // Dereferences the result at once, so it is meant for text that is known to parse.
  auto read = [](std::string_view t) { return *serde::from_json_text<CompletionRequest>(t); };
  CompletionRequest minimal =
      read(R"({"messages":[],"tools":[],"stream":true,"temperature":null})");
  // Neither the null temperature nor the ignored stream key leaves a trace, so the result equals a
  // default request.
  EXPECT_EQ(minimal, CompletionRequest{});
  // Unset settings are left out, but the two empty lists are written because the reader demands
  // them.
  EXPECT_EQ(written(minimal), R"({"messages":[],"tools":[]})");
  EXPECT_EQ(read(R"({"messages":[],"tools":[],"temperature":1})").temperature, 1.0f);

  CompletionRequest full({ChatMessage{Role::User, std::string("hi")}});
  full.tools = {ToolDefinition{"t", "d", json::Value::object()}};
  full.temperature = 0.2f;
  full.max_tokens = 64;
  // The request holds the response format as a plain JSON value, so the typed form is converted
  // first. That is also why its keys come out sorted in the text below, with type last, while the
  // request's own keys follow a fixed order that is not alphabetical.
  full.response_format = ResponseFormat::json_schema("answer", {{"type", "object"}}).to_value();
  full.modalities = std::vector<std::string>{"text"};
  EXPECT_EQ(
      written(full),
      R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"t","description":"d","parameters":{}}],)"
      R"("temperature":0.2,"max_tokens":64,)"
      R"("response_format":{"name":"answer","schema":{"type":"object"},"strict":true,"type":"json_schema"},)"
      R"("modalities":["text"]})");
  // The value form keeps its keys sorted.
  EXPECT_EQ(serde::to_json_value(minimal)->dump(), R"({"messages":[],"tools":[]})");
  // The way through a JSON value must lose nothing either. The temperature survives because
  // widening 0.2f to a double and narrowing it again gives the same float.
  auto back = serde::from_json_value<CompletionRequest>(*serde::to_json_value(full));
  EXPECT_EQ(*back, full);
}

TEST(ResponseFormat, Forms) {
  // The third argument is left out here, which shows that a schema is strict by default; the call
  // with false below turns that off.
  ResponseFormat schema = ResponseFormat::json_schema("n", {{"type", "object"}});
  EXPECT_EQ(schema.kind(), "json_schema");
  EXPECT_TRUE(schema.strict());
  EXPECT_EQ(schema.to_value().dump(),
            R"({"name":"n","schema":{"type":"object"},"strict":true,"type":"json_schema"})");
  EXPECT_EQ(ResponseFormat::json_schema("n", {}, false).strict(), false);
  ResponseFormat plain = ResponseFormat::text();
  // Kinds without a schema answer false and nullopt, and their JSON form carries nothing but the
  // type.
  EXPECT_FALSE(plain.strict());
  EXPECT_EQ(plain.schema_name(), std::nullopt);
  EXPECT_EQ(plain.schema(), std::nullopt);
  EXPECT_EQ(plain.to_value().dump(), R"({"type":"text"})");
  EXPECT_EQ(ResponseFormat::json_object().repr(), "ResponseFormat(kind=\"json_object\")");
}

TEST(CompletionResponseJson, ReaderTable) {
  auto resp = value<CompletionResponse>;
  // The model name is the one required key. The difference between absent and null matters for the
  // lists: tool_calls and citations may be missing, but an explicit null is an error, whereas
  // usage, cost, timing and the like accept null. An integer is fine for the floating-point cost.
  // An error inside a nested object, such as the redacted row, is reported without the path that
  // leads to it.
  run_rows({
      {R"({"model":"m"})", resp, "ok"},
      {"{}", resp, "missing field `model`"},
      {R"({"model":"m","latency_ms":5})", resp, "ok"},
      {R"({"model":"m","content":null,"reasoning":null,"usage":null,"finish_reason":null,"cost":null,)"
       R"("timing":null,"metadata":null})",
       resp, "ok"},
      {R"({"model":"m","tool_calls":null})", resp, "invalid type: null, expected a sequence"},
      {R"({"model":"m","citations":null})", resp, "invalid type: null, expected a sequence"},
      {R"({"model":1})", resp, "invalid type: integer `1`, expected a string"},
      {R"({"model":"m","cost":3})", resp, "ok"},
      {R"({"model":"m","finish_reason":"STOP"})", resp, "ok"},
      {R"({"model":"m","reasoning":{"text":"","redacted":1}})", resp,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"content":"hi","tool_calls":[{"id":"c","name":"n","arguments":{"q":1}}],)"
       R"("reasoning":{"text":"r","redacted":false,"effort":"high"},"citations":[{"url":"u","start":0}],)"
       R"("artifacts":[{"kind":"svg","content":"<svg/>"}],"usage":{"prompt_tokens":1,"completion_tokens":2,)"
       R"("total_tokens":3},"model":"m","finish_reason":"stop","cost":0.5,"timing":{"total_ms":12},)"
       R"("images":[{"media":)" +
           kMedia + R"(,"width":640}],"audio":[{"media":)" + kMedia +
           R"(,"channels":2}],"videos":[{"media":)" + kMedia +
           R"(,"fps":24}],"metadata":{"id":"x"}})",
       resp, "ok"},
  });
}

TEST(CompletionResponseJson, DefaultsAndNormalisedFinishReason) {
  auto only_model = serde::from_json_text<CompletionResponse>(R"({"model":"m"})");
  CompletionResponse expected;
  expected.model = "m";
  EXPECT_EQ(*only_model, expected);
  // An absent metadata key leaves a JSON null, not an unset optional.
  EXPECT_TRUE(only_model->metadata.is_null());
  // With no finish reason stored there is nothing to normalise, so the result is nullopt and not
  // some default kind.
  EXPECT_EQ(only_model->finish_reason_normalized(), std::nullopt);

  auto upper =
      serde::from_json_text<CompletionResponse>(R"({"model":"m","finish_reason":"STOP","cost":3})");
  EXPECT_EQ(upper->finish_reason, "STOP");  // stored unchanged
  // Normalising happens when asked for and ignores case here: "STOP" gives Kind::Stop while the
  // stored text keeps its spelling.
  EXPECT_EQ(upper->finish_reason_normalized()->kind, FinishReason::Kind::Stop);
  EXPECT_EQ(upper->cost, 3.0);
}

TEST(ReasoningCitationSegmentJson, ReaderTable) {
  // The optional wrapper is what makes the "null" row valid. Errors from the struct inside it come
  // through unchanged and still name ReasoningTrace.
  auto trace = value<std::optional<ReasoningTrace>>;
  auto cite = value<Citation>;
  auto seg = value<TranscriptionSegment>;
  // Trailing slots of the array form follow different rules. A trace needs all four elements. A
  // citation has seven but is accepted with six, because its last one, metadata, has a default;
  // with five it fails, since an unset optional still needs a null in its place. Citation offsets
  // are unsigned, so -1 is refused, while a segment's start is a floating-point number and may be
  // negative. When several fields are missing, as in "{}", the error names the first one, text.
  run_rows({
      {"null", trace, "ok"},
      {R"({"text":"t","redacted":false})", trace, "ok"},
      {R"({"text":"t"})", trace, "missing field `redacted`"},
      {R"({"redacted":true})", trace, "missing field `text`"},
      {"{}", trace, "missing field `text`"},
      {R"({"text":"t","redacted":"yes"})", trace,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":5,"redacted":true})", trace, "invalid type: integer `5`, expected a string"},
      {R"(["t",null,true,"high"])", trace, "ok"},
      {R"(["t",null,true])", trace,
       "invalid length 3, expected struct ReasoningTrace with 4 elements"},
      {R"(["t",null,true,null,1])", trace, "invalid length 5, expected fewer elements in array"},
      {R"("t")", trace, "invalid type: string \"t\", expected struct ReasoningTrace"},
      {R"({"url":"u"})", cite, "ok"},
      {R"({"url":"u","start":null,"end":12,"title":null,"extra":{}})", cite, "ok"},
      {R"({"title":"t"})", cite, "missing field `url`"},
      {R"({"url":"u","start":-1})", cite, "invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","end":1.5})", cite, "invalid type: floating point `1.5`, expected u64"},
      {R"(["u",null,null,null,null,null])", cite, "ok"},
      {R"(["u",null,null,null,null])", cite,
       "invalid length 5, expected struct Citation with 7 elements"},
      {R"(["u",null,null,null,null,null,{"a":1}])", cite, "ok"},
      {"7", cite, "invalid type: integer `7`, expected struct Citation"},
      {R"([0,1.5,"hi",null])", seg, "ok"},
      {R"([0,1.5,"hi"])", seg,
       "invalid length 3, expected struct TranscriptionSegment with 4 elements"},
      {R"({"start":-1,"end":2,"text":"x","speaker":"A"})", seg, "ok"},
      {R"({"start":0,"text":"x"})", seg, "missing field `end`"},
  });
  auto segment = serde::from_json_text<TranscriptionSegment>(R"([0,1.5,"hi",null])");
  // The integer 0 is accepted in a floating-point slot and reads as 0.0.
  EXPECT_EQ(*segment, (TranscriptionSegment{0.0, 1.5, "hi", std::nullopt}));
}

TEST(ReasoningCitationSegmentJson, WrittenForms) {
  // A start of 0 is a set value and is written, whereas unset optionals are dropped. Metadata is
  // not optional in this sense: when empty it is written as null.
  EXPECT_EQ(written(Citation{"u", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, {}}),
            R"({"url":"u","start":0,"metadata":null})");
  EXPECT_EQ(written(ReasoningTrace{"t", std::nullopt, true, std::nullopt}),
            R"({"text":"t","redacted":true})");
  // Through a JSON value the keys come out sorted.
  EXPECT_EQ(serde::to_json_value(Citation{"u", {}, {}, {}, {}, "d", {}})->dump(),
            R"({"document_id":"d","metadata":null,"url":"u"})");
}

TEST(StreamChunkJson, WrittenForm) {
  StreamChunk delta_only;
  delta_only.delta = "he";
  // The three lists are written even when empty, unlike the unset optional fields, which are left
  // out.
  EXPECT_EQ(written(delta_only), R"({"delta":"he","tool_calls":[],"citations":[],"artifacts":[]})");
  StreamChunk last;
  last.finish_reason = "stop";
  last.reasoning_delta = "r";
  last.artifacts = {artifact::Markdown{"# t"}};
  EXPECT_EQ(written(last),
            R"({"tool_calls":[],"finish_reason":"stop","reasoning_delta":"r","citations":[],)"
            R"("artifacts":[{"kind":"markdown","content":"# t"}]})");
  // Reading back the chunk's own text must restore it exactly, including the empty lists and the
  // fields that were never written.
  EXPECT_EQ(*serde::from_json_text<StreamChunk>(written(last)), last);
}

TEST(EmbeddingResponseJson, ReaderTable) {
  auto emb = value<EmbeddingResponse>;
  // Here metadata is required, although null will do; a completion response may leave it out. The
  // checks for missing fields go in order, so "{}" complains about embeddings and not about model.
  run_rows({
      {R"({"embeddings":[[1,0.5]],"model":"m","metadata":null})", emb, "ok"},
      {R"({"embeddings":[],"model":"m"})", emb, "missing field `metadata`"},
      {"{}", emb, "missing field `embeddings`"},
      {R"({"embeddings":[],"metadata":{}})", emb, "missing field `model`"},
      {R"({"embeddings":[["x"]],"model":"m","metadata":null})", emb,
       "invalid type: string \"x\", expected f32"},
  });
  auto read = serde::from_json_text<EmbeddingResponse>(
      R"({"embeddings":[[1,0.1]],"model":"m","metadata":null})");
  // The text 0.1 is read as a float, so it is compared with 0.1f. The integer 1 is accepted as a
  // vector element.
  EXPECT_EQ(read->embeddings, (std::vector<std::vector<float>>{{1.0f, 0.1f}}));
  // Leaving out usage, cost and timing leaves all three unset.
  EXPECT_FALSE(read->usage || read->cost || read->timing);
}

TEST(UsageTimingJson, ReaderTable) {
  auto usage = value<std::optional<TokenUsage>>;
  auto timing = value<RequestTiming>;
  // The three counters that each usage object needs, without braces so that rows can append
  // further keys.
  const std::string three = R"("prompt_tokens":1,"completion_tokens":2,"total_tokens":3)";
  // The extra token counters are plain numbers with a default, not optionals: reasoning_tokens may
  // be absent but not null. For the same reason the array form accepts three of its seven elements
  // and rejects two. Timing works the other way round: each of its fields may be null, but the
  // array needs all three slots. 4294967295 is the largest u32, so it passes and the next number
  // fails.
  run_rows({
      {"{" + three + "}", usage, "ok"},
      {R"({"prompt_tokens":1,"completion_tokens":2})", usage, "missing field `total_tokens`"},
      {"{}", usage, "missing field `prompt_tokens`"},
      {"{" + three + R"(,"reasoning_tokens":null})", usage, "invalid type: null, expected u32"},
      {"{" + three + R"(,"extra":[1,2]})", usage, "ok"},
      {"[1,2,3]", usage, "ok"},
      {"[1,2]", usage, "invalid length 2, expected struct TokenUsage with 7 elements"},
      {"[1,2,3,4,5,6,7,8]", usage, "invalid length 8, expected fewer elements in array"},
      {R"({"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})", usage,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3})", usage, "ok"},
      {R"({"prompt_tokens":1.5,"completion_tokens":2,"total_tokens":3})", usage,
       "invalid type: floating point `1.5`, expected u32"},
      {"null", usage, "ok"},
      {R"("12")", usage, "invalid type: string \"12\", expected struct TokenUsage"},
      {R"({"queue_ms":null,"total_ms":12})", timing, "ok"},
      {"[1,2]", timing, "invalid length 2, expected struct RequestTiming with 3 elements"},
      {"[1,2,3,4]", timing, "invalid length 4, expected fewer elements in array"},
      {"[null,null,null]", timing, "ok"},
      {R"({"total_ms":-3})", timing, "invalid value: integer `-3`, expected u64"},
      {R"({"total_ms":2.5})", timing, "invalid type: floating point `2.5`, expected u64"},
      {R"({"total_ms":"7"})", timing, "invalid type: string \"7\", expected u64"},
  });
  auto read = serde::from_json_text<TokenUsage>("[1,2,3]");
  // The four counters missing from the array are filled with 0.
  EXPECT_EQ(*read, (TokenUsage{1, 2, 3, 0, 0, 0, 0}));
}

TEST(MediaJson, MediaTypeReaderTable) {
  auto type = value<MediaType>;
  // The names and their order are part of the error text, so a format added to the reader has to
  // be added here in the same place.
  const std::string all =
      "expected one of `png`, `jpeg`, `web_p`, `gif`, `svg`, `bmp`, `tiff`, `avif`, `ico`, `mp4`, "
      "`web_m`, `mov`, "
      "`avi`, `mkv`, `mp3`, `wav`, `ogg`, `flac`, `aac`, `m4a`, `webm_audio`, `glb`, `gltf`, "
      "`obj`, `fbx`, `usdz`, "
      "`stl`, `ply`, `pdf`, `other`";
  // Names must match exactly: web_p is accepted, while webp, PNG and image/png are not. In the
  // array form the tag comes first and is not counted in length errors, so ["other"] has length 0
  // and ["other","a","b"] has length 2. The type other needs its mime string in both forms.
  run_rows({
      {R"({"type":"png"})", type, "ok"},
      {R"({"type":"png","quality":1})", type, "ok"},
      {R"({"type":"web_p"})", type, "ok"},
      {R"({"type":"webp"})", type, "unknown variant `webp`, " + all},
      {R"({"type":"PNG"})", type, "unknown variant `PNG`, " + all},
      {R"({"type":"image/png"})", type, "unknown variant `image/png`, " + all},
      {R"({"type":3})", type, "invalid type: integer `3`, expected variant identifier"},
      {R"("png")", type, "invalid type: string \"png\", expected internally tagged enum MediaType"},
      {"true", type, "invalid type: boolean `true`, expected internally tagged enum MediaType"},
      {"null", type, "invalid type: null, expected internally tagged enum MediaType"},
      {R"(["png"])", type, "ok"},
      {"[]", type, "missing field `type`"},
      {R"({"type":"other"})", type, "missing field `mime`"},
      {R"({"type":"other","mime":"Text/X-Thing"})", type, "ok"},
      {R"(["other","a/b"])", type, "ok"},
      {R"(["other"])", type,
       "invalid length 0, expected struct variant MediaType::Other with 1 element"},
      {R"(["other","a","b"])", type, "invalid length 2, expected 1 element in sequence"},
  });
  EXPECT_EQ(written(MediaType(MediaFormat::Png)), R"({"type":"png"})");
  // The mime string is written with the capitals it was given.
  EXPECT_EQ(written(MediaType::other("Text/X-Thing")), R"({"type":"other","mime":"Text/X-Thing"})");
  auto other = serde::from_json_text<MediaType>(R"({"type":"other","mime":"Text/X-Thing"})");
  EXPECT_EQ(other->mime_type(), "Text/X-Thing");  // no lower-casing on this path
  // The array form yields the same value as the object form, so both can be read but the object is
  // what gets written.
  EXPECT_EQ(serde::from_json_text<MediaType>(R"(["gif"])")->format(), MediaFormat::Gif);
}

TEST(MediaJson, GeneratedMediaReaderTable) {
  auto output = value<MediaOutput>;
  auto image = value<GeneratedImage>;
  auto audio = value<GeneratedAudio>;
  auto model = value<Generated3DModel>;
  const std::string m = kMedia;
  // The duplicate row's column is made up of 9 characters for the opening brace and media key, 55
  // for kMedia, 11 for the first width with its commas, and 7 for the second key: 82. Integer
  // fields have their own ranges, so 256 is too large for the u8 channels. Array forms need a null
  // for each unset optional: an image with two of its three elements fails. A 3D model must state
  // both has_textures and has_animations, while its face count may be left out.
  run_rows({
      {m, output, "ok"},
      {R"({"url":"u","media_type":{"type":"png"}})", output, "missing field `metadata`"},
      {R"({"url":"u","metadata":null})", output, "missing field `media_type`"},
      {R"({"media_type":"png","metadata":{}})", output,
       "invalid type: string \"png\", expected internally tagged enum MediaType"},
      {R"([null,null,null,{"type":"png"},null])", output,
       "invalid length 5, expected struct MediaOutput with 6 elements"},
      {R"([null,null,"<svg/>",{"type":"svg"},6,{}])", output, "ok"},
      {R"([null,null,null,{"type":"png"},null,null,1])", output,
       "invalid length 7, expected fewer elements in array"},
      {R"({"url":"u","media_type":{"type":"png"},"metadata":null,"file_size":-1})", output,
       "invalid value: integer `-1`, expected u64"},
      {"5", output, "invalid type: integer `5`, expected struct MediaOutput"},
      {R"({"media":)" + m + "}", image, "ok"},
      {R"({"media":)" + m + R"(,"width":null})", image, "ok"},
      {R"({"width":10})", image, "missing field `media`"},
      {R"({"media":)" + m + R"(,"width":1,"width":2})", text<GeneratedImage>,
       "duplicate field `width` at line 1 column 82"},
      {"[" + m + ",640]", image,
       "invalid length 2, expected struct GeneratedImage with 3 elements"},
      {"[" + m + ",640,null]", image, "ok"},
      {R"({"media":)" + m + R"(,"width":1.5})", image,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"media":)" + m + R"(,"channels":256})", audio,
       "invalid value: integer `256`, expected u8"},
      {R"({"media":)" + m + R"(,"channels":2,"sample_rate":44100,"duration_seconds":3})", audio,
       "ok"},
      {R"({"media":)" + m + R"(,"sample_rate":-1})", audio,
       "invalid value: integer `-1`, expected u32"},
      {"[" + m + ",null]", audio,
       "invalid length 2, expected struct GeneratedAudio with 4 elements"},
      {"[" + m + ",null,null,null,null,null]", audio,
       "invalid length 6, expected fewer elements in array"},
      {R"({"media":)" + m + R"(,"has_textures":true})", model, "missing field `has_animations`"},
      {R"({"media":)" + m + R"(,"has_textures":true,"has_animations":false,"face_count":12})",
       model, "ok"},
      {R"({"media":)" + m + R"(,"has_textures":1,"has_animations":false})", model,
       "invalid type: integer `1`, expected a boolean"},
      {"[" + m + ",null,null,true]", model,
       "invalid length 4, expected struct Generated3DModel with 5 elements"},
      {"5", model, "invalid type: integer `5`, expected struct Generated3DModel"},
  });
  // The reader returns its outcome as a string, so it can be called without a table. An error in a
  // list element is the element's own message, with no index added.
  EXPECT_EQ(value<std::vector<GeneratedAudio>>("{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(value<std::vector<GeneratedAudio>>("[5]"),
            "invalid type: integer `5`, expected struct GeneratedAudio");
  auto three =
      serde::from_json_text<GeneratedAudio>(R"({"media":)" + m + R"(,"duration_seconds":3})");
  EXPECT_EQ(three->duration_seconds, 3.0f);
}

TEST(MediaJson, GeneratedMediaWrittenForms) {
  MediaOutput url_only;
  url_only.url = "u";
  url_only.media_type = MediaFormat::Png;
  // The unset media fields are dropped, but the empty metadata is written as null because the
  // reader requires the key.
  EXPECT_EQ(written(url_only), R"({"url":"u","media_type":{"type":"png"},"metadata":null})");
  EXPECT_EQ(written(GeneratedImage{url_only, 10, std::nullopt}),
            R"({"media":{"url":"u","media_type":{"type":"png"},"metadata":null},"width":10})");
  // JSON has no NaN, so an fps that is set to NaN is written as null. The two unset fields before
  // the duration are left out instead, which shows that null here does not mean unset.
  GeneratedVideo video{url_only, std::nullopt, std::nullopt, 2.5f,
                       std::numeric_limits<float>::quiet_NaN()};
  const std::string video_text = written(video);
  EXPECT_EQ(
      video_text,
      R"({"media":{"url":"u","media_type":{"type":"png"},"metadata":null},"duration_seconds":2.5,"fps":null})");
  // The trip is not symmetric: NaN went out as null and comes back as nullopt.
  EXPECT_EQ(serde::from_json_text<GeneratedVideo>(video_text)->fps, std::nullopt);
  // A JSON value holds the widened float: 0.1f is not 0.1.
  GeneratedAudio clip{url_only, 0.1f, std::nullopt, std::nullopt};
  // The widened value is about 0.1000000015, so comparing with the literal 0.1 would fail.
  EXPECT_EQ(serde::to_json_value(clip)->at("duration_seconds").get<double>(),
            static_cast<double>(0.1f));
  // The value form turns NaN into null as well, also for an element inside a list.
  EXPECT_EQ(serde::to_json_value(std::vector<GeneratedVideo>{video})->at(0).at("fps"),
            json::Value());
}

TEST(ArtifactJson, ReaderTable) {
  auto art = value<Artifact>;
  // The kind may come after the content, so the order of keys does not matter. A custom artifact
  // takes its name from name, and custom_kind counts as an unknown key. In an object an svg may
  // omit its title, but the array form needs a null for it: ["svg","x"] fails and ["svg","x",null]
  // passes. Custom metadata is the exception and may be left off the end. Lengths in errors leave
  // out the tag, so ["custom","n"] has length 1. For json the content may be any value, but it
  // still has to be there.
  run_rows({
      {R"({"kind":"custom","name":"n","content":"c"})", art, "ok"},
      {R"({"kind":"custom","custom_kind":"n","content":"c"})", art, "missing field `name`"},
      {R"({"kind":"custom","name":"n"})", art, "missing field `content`"},
      {R"({"kind":"svg","content":"x","unknown":[1]})", art, "ok"},
      {R"({"content":"x","kind":"svg"})", art, "ok"},
      {R"({"kind":"SVG","content":"x"})", art,
       "unknown variant `SVG`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, "
       "`latex`, `json`, "
       "`custom`"},
      {R"({"content":"x"})", art, "missing field `kind`"},
      {R"({"kind":7})", art, "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"json","content":[1,2]})", art, "ok"},
      {R"({"kind":"json"})", art, "missing field `content`"},
      {R"({"kind":"code_block","language":null,"content":"c","filename":"a.py"})", art, "ok"},
      {R"({"kind":"markdown","content":5})", art, "invalid type: integer `5`, expected a string"},
      {R"(["svg","x"])", art,
       "invalid length 1, expected struct variant Artifact::Svg with 2 elements"},
      {R"(["svg","x",null])", art, "ok"},
      {R"(["code_block",null])", art,
       "invalid length 1, expected struct variant Artifact::CodeBlock with 3 elements"},
      {R"(["markdown"])", art,
       "invalid length 0, expected struct variant Artifact::Markdown with 1 element"},
      {R"(["custom","n","c"])", art, "ok"},
      {R"(["custom","n"])", art,
       "invalid length 1, expected struct variant Artifact::Custom with 3 elements"},
      {R"(["latex","a","b"])", art, "invalid length 2, expected 1 element in sequence"},
      {"null", art, "invalid type: null, expected internally tagged enum Artifact"},
      {R"("svg")", art, "invalid type: string \"svg\", expected internally tagged enum Artifact"},
  });
}

TEST(ArtifactJson, WrittenForms) {
  // Artifacts write their unset options as null, unlike citations and media, which drop them. A
  // reader of this text will find language and filename in each code block.
  EXPECT_EQ(written(Artifact(artifact::CodeBlock{std::nullopt, "c", std::nullopt})),
            R"({"kind":"code_block","language":null,"content":"c","filename":null})");
  EXPECT_EQ(written(Artifact(artifact::Svg{"<svg/>", std::nullopt})),
            R"({"kind":"svg","content":"<svg/>","title":null})");
  EXPECT_EQ(written(Artifact(artifact::Custom{"chart", "{}", {}})),
            R"({"kind":"custom","name":"chart","content":"{}","metadata":null})");
  auto custom = serde::from_json_text<Artifact>(R"({"kind":"custom","name":"n","content":"c"})");
  // Metadata left out of the text reads as a JSON null, the same value that is written for an
  // empty one.
  EXPECT_TRUE(std::get<artifact::Custom>(*custom).metadata.is_null());
  auto json_art = serde::from_json_text<Artifact>(R"({"kind":"json","content":[1,2]})");
  // The content of a json artifact stays a parsed value, here an array of two numbers, and is not
  // kept as text.
  EXPECT_EQ(std::get<artifact::Json>(*json_art).content, json::Value({1, 2}));
  // Scanned artifacts round-trip through their JSON form.
  for (const auto& a : extract_inline_artifacts("```py\nx\n```\n<svg></svg>")) {
    // The whole variant is compared, so the kind has to survive along with the fields, and options
    // written as null have to come back unset.
    EXPECT_EQ(*serde::from_json_text<Artifact>(written(a)), a);
  }
}

}  // namespace
}  // namespace vornex::llm
