// The JSON form of the media requests (what request hooks see and return) and the voice handle
// reader.
#include "llm/media_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "llm/compute.h"
#include "llm/media_results.h"

namespace vornex::llm {
namespace {

// Fixtures are compared as parsed values and not as text, so the line breaks and indentation
// inside the raw literals below have no effect on the result.
json::Value parse(const char* text) {
  return json::Value::parse(text);
}

// Reads through a JSON value and reports message(), which leaves out any position. The record that
// was read is dropped, so checks on default values call media_request_from_json themselves.
template <class R>
std::string read_error(const char* text) {
  serde::Result<R> r = media_request_from_json<R>(parse(text));
  return r ? std::string("ok") : r.error().message();
}

// Unset optional fields are left out of the written object, but `parameters` is written even when
// unset, as null. `diarize` also appears as false without being set.
TEST(MediaRequestJson, WritesSetFieldsAndAlwaysParameters) {
  ImageRequest image{"a cat"};
  json::Value written = *media_request_to_json(image);
  EXPECT_EQ(written, parse(R"({"parameters":null,"prompt":"a cat"})"));
  EXPECT_EQ(*media_request_from_json<ImageRequest>(written), image);

  TranscriptionRequest t{"https://x/a.wav"};
  t.audio_source = source::File{"a.wav"};
  EXPECT_EQ(*media_request_to_json(t),
            parse(R"({"audio_source":{"path":"a.wav","type":"file"},"audio_url":"https://x/a.wav",
                      "diarize":false,"parameters":null})"));

  SpeechRequest s{"hi"};
  // JSON has no infinity, so a speed that is set but not finite is written as null instead of
  // being left out.
  s.speed = std::numeric_limits<float>::infinity();
  s.parameters = parse(R"({"k":[1]})");
  EXPECT_EQ(*media_request_to_json(s),
            parse(R"({"parameters":{"k":[1]},"speed":null,"text":"hi"})"));
  // The null reads back as an unset speed, so the infinity does not survive a round trip.
  EXPECT_FALSE(media_request_from_json<SpeechRequest>(*media_request_to_json(s))->speed);

  // `scale` also turns NaN into null, but its reader accepts only a number. The written form is
  // therefore refused when read again, unlike the optional speed above.
  UpscaleRequest up{"u", std::nanf("")};
  json::Value up_json = *media_request_to_json(up);
  EXPECT_TRUE(up_json["scale"].is_null());
  EXPECT_EQ(read_error<UpscaleRequest>(up_json.dump().c_str()), "invalid type: null, expected f32");
}

// An absent field and a null one are different cases: ThreeDRequest reads without `prompt` but
// refuses a null one. For a u32, -1 is an invalid value while 2.5 is an invalid type.
TEST(MediaRequestJson, ReaderRules) {
  // `got` is computed while the table is built, so a failing row prints the two messages but not
  // the input that caused them.
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {read_error<ImageRequest>(R"({"parameters":{}})"), "missing field `prompt`"},
      {read_error<VideoRequest>(R"({})"), "missing field `prompt`"},
      {read_error<MusicRequest>(R"({"extra":1})"), "missing field `prompt`"},
      {read_error<ThreeDRequest>(R"({})"), "ok"},
      {read_error<ThreeDRequest>(R"({"prompt":null})"), "invalid type: null, expected a string"},
      {read_error<TranscriptionRequest>(R"({"audio_url":"u","diarize":null})"),
       "invalid type: null, expected a boolean"},
      {read_error<ImageRequest>(R"({"prompt":"p","width":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {read_error<ImageRequest>(R"({"prompt":"p","width":2.5})"),
       "invalid type: floating point `2.5`, expected u32"},
      {read_error<VoiceCloneRequest>(R"({"name":"n","reference_urls":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {read_error<VoiceCloneRequest>(R"({"name":"n","reference_urls":[]})"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // An absent `diarize` reads as false, although the table above shows that null is refused.
  EXPECT_FALSE(
      media_request_from_json<TranscriptionRequest>(parse(R"({"audio_url":"u"})"))->diarize);
  // The unknown key is ignored and the absent prompt becomes an empty string.
  EXPECT_EQ(media_request_from_json<ThreeDRequest>(parse(R"({"hook_added":1})"))->prompt, "");
}

// The object form may omit some fields and ignores unknown keys, but `metadata` must be present,
// even if null. The array form has no names to go by, so it takes exactly six elements.
TEST(VoiceHandleJson, ObjectAndArrayForms) {
  auto read = [](const char* text) {
    serde::Result<VoiceHandle> r = serde::from_json_value<VoiceHandle>(parse(text));
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(read(R"({"id":"v","name":"n","provider":"p"})"), "missing field `metadata`");
  EXPECT_EQ(read(R"({"id":"v","name":"n","provider":"p","metadata":null,"x":1})"), "ok");
  // A JSON value keeps one member per key, so a repeated key shows only in text.
  serde::Result<VoiceHandle> twice = serde::from_json_text<VoiceHandle>(
      R"({"id":"v","id":"w","name":"n","provider":"p","metadata":null})");
  // Stops here on an unexpected success, because the next line reads the error.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `id`");
  EXPECT_EQ(read(R"(["v","n","p",null,null])"),
            "invalid length 5, expected struct VoiceHandle with 6 elements");
  EXPECT_EQ(read(R"(["v","n","p",null,null,{},1])"),
            "invalid length 7, expected fewer elements in array");
}

// A default JobStatus is queued, and the text given to failed() does not show in the kind name.
TEST(JobStatus, KindNames) {
  EXPECT_EQ(JobStatus{}.kind_name(), "queued");
  EXPECT_EQ(JobStatus::failed("x").kind_name(), "failed");
  EXPECT_EQ(JobStatus{JobStatus::Kind::Cancelled}.kind_name(), "cancelled");
}

}  // namespace
}  // namespace vornex::llm
