// The LLM data model at the binding boundary: errors, item-access forms, host dicts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embedded.h"
#include "py/convert.h"
#include "py/llm_glue.h"

namespace vornex::py {
namespace {

using test::Snippet;

// Puts the error into Python's error indicator and lets nb::python_error take it out again, so
// nothing stays pending between checks. The result is the class name, a colon and the message, as
// in "AuthError: bad key".
std::string raised(PendingError e) {
  std::move(e).restore();
  return test::describe(nb::python_error());
}

nb::object as_py(const serde::Result<json::Value>& value) {
  EXPECT_TRUE(value.has_value());
  return json_to_py(*value, Markers::Plain);
}

// One engine error can reach Python by two routes. llm_error_to_py_err picks the module's own
// classes, while going through a binding error gives Python's built-in ones: the same 250 ms
// timeout becomes VornexTimeoutError on the first and TimeoutError on the second.
TEST(LlmErrors, ModuleClassesAndBindingRoute) {
  EXPECT_EQ(raised(llm_error_to_py_err(llm::VornexError::auth("bad key"))), "AuthError: bad key");
  llm::VornexError limited = llm::VornexError::rate_limit(1500);
  EXPECT_EQ(raised(llm_error_to_py_err(limited)), "RateLimitError: " + limited.message());
  EXPECT_EQ(limited.message(), "rate limited: retry after 1500ms");
  llm::VornexError timeout = llm::VornexError::timeout(250);
  EXPECT_EQ(raised(error_to_py_err(binding_error_from_vornex_error(timeout))), "TimeoutError: " + timeout.message());
  EXPECT_EQ(raised(llm_error_to_py_err(timeout)), "VornexTimeoutError: " + timeout.message());
  // Without a delay the message has no retry part. On the binding route a rate limit becomes a
  // RuntimeError with an "LLM error: " prefix, while timeout and auth errors keep their message
  // unprefixed.
  EXPECT_EQ(raised(error_to_py_err(binding_error_from_vornex_error(llm::VornexError::rate_limit(std::nullopt)))),
            "RuntimeError: LLM error: rate limited");
  llm::VornexError auth = llm::VornexError::auth("no key");
  EXPECT_EQ(raised(error_to_py_err(binding_error_from_vornex_error(auth))), "ValueError: " + auth.message());

  // The body is 1000 characters long so that a shortened copy would show, and the optional fields
  // are left unset to check that they read as None.
  llm::ProviderHttpError record{.provider = "anthropic", .status = 529, .endpoint = "/v1/messages",
                                .request_id = std::nullopt, .detail = std::nullopt,
                                .raw_body = std::string(1000, 'b'), .retry_after_ms = std::nullopt};
  llm::VornexError http = llm::VornexError::provider_http(record);
  // raised() would give back text alone. The exception object itself is needed here, because the
  // script reads the record's fields from its attributes.
  llm_error_to_py_err(http).restore();
  nb::python_error e;
  EXPECT_EQ(test::describe(e), "ProviderError: " + http.message());
  Snippet s;
  s.with("e", e.value()).run(R"PY(
assert e.provider == 'anthropic' and e.status == 529 and type(e.status) is int
assert e.endpoint == '/v1/messages' and e.request_id is None and e.detail is None
assert e.retry_after_ms is None and e.raw_body == 'b' * 1000
)PY");
}

TEST(ItemAccess, GeneratedMediaForms) {
  // An unset base64 or file_size leaves its key out of the dict, but null metadata stays as a None
  // entry.
  llm::MediaOutput png{.url = "https://x/a.png", .media_type = llm::MediaFormat::Png, .metadata = nullptr};
  llm::MediaOutput other{.base64 = "QQ==", .media_type = llm::MediaType::other("image/x-raw"),
                         .file_size = 12, .metadata = json::Value::parse(R"({"b":1,"a":2})")};
  Snippet s;
  s.with("images", as_py(generated_images_to_json({llm::GeneratedImage{png, std::nullopt, std::nullopt},
                                                  llm::GeneratedImage{other, 640, 480}})))
      .with("videos", as_py(generated_videos_to_json(
                          {llm::GeneratedVideo{png, std::nullopt, std::nullopt, std::nullopt, 29.97f},
                           llm::GeneratedVideo{png, 1, 2, std::numeric_limits<float>::quiet_NaN(), 0.1f}})))
      .with("audio", as_py(generated_audio_to_json({llm::GeneratedAudio{png, std::nullopt, 44100, 2}})))
      .with("empty", as_py(generated_images_to_json({})));
  // Floats are widened to double unrounded, so 29.97f reads as 29.969999313354492 and 0.1f as
  // 0.10000000149011612. A NaN duration keeps its key with None as the value, as JSON has no NaN,
  // whereas an unset duration drops the key.
  s.run(R"PY(
assert list(images[0]) == ['media'] and list(images[0]['media']) == ['media_type', 'metadata', 'url']
assert images[0]['media']['media_type'] == {'type': 'png'} and images[0]['media']['metadata'] is None
assert list(images[1]) == ['height', 'media', 'width'] and images[1]['width'] == 640
assert list(images[1]['media']) == ['base64', 'file_size', 'media_type', 'metadata']
assert images[1]['media']['media_type'] == {'type': 'other', 'mime': 'image/x-raw'}
assert list(images[1]['media']['metadata']) == ['a', 'b']
assert list(videos[0]) == ['fps', 'media'] and videos[0]['fps'] == 29.969999313354492
assert videos[1]['duration_seconds'] is None and videos[1]['fps'] == 0.10000000149011612
assert list(audio[0]) == ['channels', 'media', 'sample_rate']
assert audio[0]['channels'] == 2 and audio[0]['sample_rate'] == 44100
assert empty == []
)PY");
}

TEST(ItemAccess, ArtifactForms) {
  // Unlike the media forms, artifacts keep unset optional fields as None: title for the SVG,
  // language and filename for the code block. The kind key tells the variants apart.
  std::vector<llm::Artifact> artifacts = {
      llm::artifact::Svg{"<svg/>", std::nullopt},
      llm::artifact::CodeBlock{std::nullopt, "x = 1", std::nullopt},
      llm::artifact::Markdown{"# t"},
      llm::artifact::Json{json::Value::parse(R"({"z": 1, "a": [true]})")},
      llm::artifact::Custom{"chart", "data", json::Value::parse(R"({"y": 2, "x": 1})")},
  };
  Snippet s;
  s.with("a", as_py(artifacts_to_json(artifacts)));
  s.run(R"PY(
assert a[0] == {'content': '<svg/>', 'kind': 'svg', 'title': None} and list(a[0]) == ['content', 'kind', 'title']
assert a[1] == {'content': 'x = 1', 'filename': None, 'kind': 'code_block', 'language': None}
assert list(a[1]) == ['content', 'filename', 'kind', 'language']
assert a[2] == {'content': '# t', 'kind': 'markdown'}
assert a[3]['kind'] == 'json' and list(a[3]['content']) == ['a', 'z']
assert list(a[4]) == ['content', 'kind', 'metadata', 'name'] and list(a[4]['metadata']) == ['x', 'y']
assert a[4]['kind'] == 'custom' and a[4]['name'] == 'chart'
)PY");
}

TEST(HostDicts, ContentPartsToolCallsAndProvider) {
  // The first and last parts are equal on purpose: they must become two equal but separate dicts,
  // so that changing one in Python leaves the other alone. The float durations check widening:
  // 1.1f reads as 1.100000023841858, while 2.5f is exact.
  std::vector<llm::ContentPart> parts = {
      llm::TextPart{"hi"},
      llm::ImageContent{llm::source::Url{"https://x/i.png"}, std::nullopt},
      llm::AudioContent{llm::source::Url{"u"}, std::string("audio/wav"), std::nullopt},
      llm::VideoContent{llm::source::Url{"u"}, std::nullopt, 1.1f},
      llm::VideoContent{llm::source::Url{"u"}, std::nullopt, 2.5f},
      llm::FileContent{llm::source::Url{"u"}, "application/pdf", std::nullopt},
      llm::TextPart{"hi"},
  };
  auto list = content_part_to_py(parts);
  ASSERT_TRUE(list.has_value());
  nb::dict d;
  // An object shaped like a session reference marker inside the arguments has to arrive as an
  // ordinary dict.
  ASSERT_TRUE(py_dict_set_tool_calls(d, {llm::ToolCall{"c1", "search", json::Value::parse(
                                                                            R"({"q": [1, 2.5, null], "r": {"__vornex_session_ref__": "x"}})")}})
                  .has_value());
  ASSERT_TRUE(py_dict_write_provider(d, llm::ProviderId::OpenAi).has_value());
  ASSERT_TRUE(py_dict_set_pending_count(d, 2).has_value());
  Snippet s;
  // These dicts have a fixed key order with type or id first, not an alphabetical one. Unset
  // optional fields are left out, so the audio part has media_type but no duration_seconds.
  s.with("parts", *list).with("d", d).run(R"PY(
assert [list(p) for p in parts] == [
    ['type', 'text'], ['type', 'source'], ['type', 'source', 'media_type'],
    ['type', 'source', 'duration_seconds'], ['type', 'source', 'duration_seconds'],
    ['type', 'source', 'media_type'], ['type', 'text']], [list(p) for p in parts]
assert parts[0] == {'type': 'text', 'text': 'hi'} and parts[0] is not parts[6] and parts[0] == parts[6]
assert parts[1]['source'] == {'type': 'url', 'url': 'https://x/i.png'} and list(parts[1]['source'])[0] == 'type'
assert parts[3]['duration_seconds'] == 1.100000023841858 and parts[4]['duration_seconds'] == 2.5
assert parts[5]['media_type'] == 'application/pdf'
call = d['tool_calls'][0]
assert list(call) == ['id', 'name', 'arguments']
assert call['arguments'] == {'q': [1, 2.5, None], 'r': {'__vornex_session_ref__': 'x'}}
assert d['provider'] == 'openai' and d['pending_count'] == 2
)PY");
  // Having no parts is a success that yields an empty list, not an error or None.
  auto empty = content_part_to_py({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(PyList_GET_SIZE(empty->ptr()), 0);
}

TEST(DebugForms, TokenUsage) {
  EXPECT_EQ(token_usage_debug(llm::TokenUsage::zero()),
            "TokenUsage { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0, reasoning_tokens: 0, "
            "cached_input_tokens: 0, audio_input_tokens: 0, audio_output_tokens: 0 }");
}

}  // namespace
}  // namespace vornex::py
