// The readers of the rez job outputs: video and audio items and transcription segments.
#include <gtest/gtest.h>

#include "providers/rez/provider.h"

namespace vornex::providers::rez {
namespace {

// Feeds small JSON literals to the three readers and compares the parsed fields, or the exact
// error text. The cases together fix which malformed parts a reader tolerates, leaving an optional
// empty or dropping an entry, and which make it fail.
json::Value parse(const char* text) {
  return json::Value::parse(text);
}

TEST(RezOutputs, Video) {
  auto v = parse_video_output(parse(R"({"video":{"url":"u","file_size":10}})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->media.url, "u");
  EXPECT_EQ(v->media.file_size, 10u);
  EXPECT_EQ(v->media.media_type.mime_type(), "video/mp4");
  EXPECT_EQ(v->media.metadata, parse(R"({"url":"u","file_size":10})"));
  // A present but odd 'video' value still parses. A size of -1 leaves file_size empty instead of
  // wrapping to a huge unsigned number.
  for (const char* odd :
       {R"({"video":"u"})", R"({"video":{}})", R"({"video":{"url":"u","file_size":-1}})"}) {
    auto w = parse_video_output(parse(odd));
    ASSERT_TRUE(w) << odd;
    EXPECT_FALSE(w->media.file_size) << odd;
  }
  EXPECT_FALSE(parse_video_output(parse(R"({"video":"u"})"))->media.url);
  EXPECT_EQ(parse_video_output(parse("{}")).error().message(),
            "serialization error: missing 'video' field in response");
}

TEST(RezOutputs, Audio) {
  struct Case {
    const char* output;
    std::optional<std::string> url;
    std::string mime;
  };
  // A string 'audio_url' is enough on its own. When it has the wrong type, as with 5, the reader
  // moves on to 'audio'; a bare string there is accepted but yields no url and the default
  // audio/wav.
  const Case cases[] = {
      {R"({"audio_url":"u"})", "u", "audio/wav"},
      {R"({"audio_url":5,"audio":{"url":"v","content_type":"audio/mpeg"}})", "v", "audio/mpeg"},
      {R"({"audio":"u"})", std::nullopt, "audio/wav"},
      {R"({"audio_file":{"url":"f","content_type":"audio/ogg"}})", "f", "audio/ogg"},
  };
  for (const Case& c : cases) {
    auto a = parse_audio_output(parse(c.output));
    ASSERT_TRUE(a) << c.output;
    EXPECT_EQ(a->media.url, c.url) << c.output;
    EXPECT_EQ(a->media.media_type.mime_type(), c.mime) << c.output;
  }
  EXPECT_TRUE(parse_audio_output(parse(R"({"audio_url":"u"})"))->media.metadata.is_null());
  // A non-object 'audio_file' counts as missing, unlike the bare string accepted for 'audio'.
  for (const char* bad : {R"({"audio_file":3})", "{}", "[]"}) {
    EXPECT_EQ(
        parse_audio_output(parse(bad)).error().message(),
        "serialization error: missing 'audio_url', 'audio', or 'audio_file' field in response");
  }
}

TEST(RezOutputs, TranscriptionSegments) {
  auto segments = transcription_segments(parse(R"([
    {"text":"a","timestamp":[0,1.5]},
    {"text":"b","timestamp":[1.5,null]},
    {"text":"one","timestamp":[1]},
    {"text":"c","timestamp":[2,4,9],"speaker":"S1"},
    {"text":"d","timestamp":[3,4],"speaker":7},
    "x", {"timestamp":[0,1]}
  ])"));
  // Seven entries leave three: "b" has a null end, "one" has a single time, "x" is no object and
  // the last has no text. A third time (9) is ignored, and a non-string speaker (7) costs only the
  // speaker.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0], (llm::TranscriptionSegment{0.0, 1.5, "a", std::nullopt}));
  EXPECT_EQ(segments[1], (llm::TranscriptionSegment{2.0, 4.0, "c", "S1"}));
  EXPECT_EQ(segments[2], (llm::TranscriptionSegment{3.0, 4.0, "d", std::nullopt}));
  EXPECT_TRUE(transcription_segments(parse(R"({"text":"x"})")).empty());
}

}  // namespace
}  // namespace vornex::providers::rez
