// The media classes Python code cannot build itself: generated media, the media results and the
// job records, made here from engine records as the providers make them.
#include <gtest/gtest.h>

#include <cstdint>

#include "embedded.h"
#include "llm/compute.h"
#include "py/class_glue.h"
#include "py/compute/job.h"
#include "py/compute/media_types.h"
#include "py/llm/generated_media.h"
#include "py/llm/response.h"

namespace vornex::py {
namespace {

using test::Snippet;

llm::MediaOutput output(llm::MediaType type, std::optional<std::string> url = std::nullopt) {
  llm::MediaOutput m;
  m.url = std::move(url);
  m.media_type = std::move(type);
  // Metadata starts as an empty object, not null, because null reads as None in Python. A missing
  // url is likewise kept apart from an empty one.
  m.metadata = json::Value::object();
  return m;
}

TEST(GeneratedMediaClasses, PropertiesAndReprs) {
  llm::GeneratedImage image{output(llm::MediaFormat::Png, "https://x/a.png"), 1024, std::nullopt};
  image.media.file_size = 2048;
  image.media.metadata = json::Value::parse(R"({"seed":7})");
  llm::GeneratedVideo video{output(llm::MediaFormat::Mp4), 1280, 720, 5.0f, 24.0f};
  // The repr prints the float in its shortest form, 0.1, while the attribute widens it to a double
  // and reads 0.10000000149011612.
  llm::GeneratedAudio audio{output(llm::MediaFormat::WebmAudio), 0.1f, 44100, 2};
  // 2 to the power of 40 is 1099511627776, which does not fit in 32 bits, so a narrowed vertex
  // count would show. The custom media type must come out as its own text.
  llm::Generated3DModel model{output(llm::MediaType::other("model/x-custom")),
                              std::uint64_t{1} << 40, std::nullopt, true, false};
  // The url is present but empty, so has_url must be true: the repr asks whether there is a value,
  // not whether it has text. Fbx reads as the general type application/octet-stream.
  llm::GeneratedImage bare{output(llm::MediaFormat::Fbx, ""), std::nullopt, std::nullopt};
  bare.media.base64 = "AAAA";
  bare.media.metadata = nullptr;
  Snippet s;
  s.with("image", new_class_object(PyGeneratedImage{image}))
      .with("video", new_class_object(PyGeneratedVideo{video}))
      .with("audio", new_class_object(PyGeneratedAudio{audio}))
      .with("model", new_class_object(PyGenerated3DModel{model}))
      .with("bare", new_class_object(PyGeneratedImage{bare}));
  // Two reads of media or of metadata give two separate objects. The classes refuse to be called
  // or subclassed, and url can't be assigned. The last check takes the width property from
  // GeneratedImage and applies it to a video, which must raise TypeError and not read the record
  // as the wrong C++ type.
  s.run(R"PY(
import vornex, pytest
m = image.media
assert isinstance(m, vornex.MediaOutput) and m is not image.media
assert (m.url, m.base64, m.raw_content, m.media_type, m.file_size) == ("https://x/a.png", None, None, "image/png", 2048)
assert m.metadata == {"seed": 7} and m.metadata is not m.metadata
assert repr(m) == 'MediaOutput(media_type="image/png", has_url=true)'
assert repr(image) == "GeneratedImage(width=Some(1024), height=None)" == str(image)
assert (image.width, image.height) == (1024, None)
assert repr(video) == "GeneratedVideo(width=Some(1280), height=Some(720), duration_seconds=Some(5.0), fps=Some(24.0))"
assert video.fps == 24.0 and video.media.media_type == "video/mp4"
assert repr(audio) == "GeneratedAudio(duration_seconds=Some(0.1), sample_rate=Some(44100), channels=Some(2))"
assert audio.duration_seconds == 0.10000000149011612 and audio.media.media_type == "audio/webm"
assert repr(model) == "Generated3DModel(vertex_count=Some(1099511627776), face_count=None, has_textures=true, has_animations=false)"
assert model.vertex_count == 1099511627776 and model.has_textures is True and model.media.media_type == "model/x-custom"
# An empty URL is still a URL; a missing one is not, whatever else is there.
assert repr(bare.media) == 'MediaOutput(media_type="application/octet-stream", has_url=true)'
assert bare.media.metadata is None and bare.media.base64 == "AAAA"
for cls in (vornex.MediaOutput, vornex.GeneratedImage, vornex.GeneratedVideo, vornex.GeneratedAudio, vornex.Generated3DModel):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
with pytest.raises(AttributeError):
    m.url = "x"
with pytest.raises(TypeError):
    vornex.GeneratedImage.width.__get__(video)
)PY");
}

TEST(MediaResultClasses, ListsTimingCostAndReprs) {
  llm::ImageResult images;
  // Different urls and sizes on the two images show that their order and fields survive.
  images.images = {llm::GeneratedImage{output(llm::MediaFormat::Png, "u1"), 1, 2},
                   llm::GeneratedImage{output(llm::MediaFormat::Jpeg, "u2"), 3, 4}};
  images.timing = {5, 6, 11};
  // A cost of zero must read as 0.0 and not be taken for a missing cost, which is None.
  images.cost = 0.0;
  images.image_count = 2;
  images.metadata = json::Value::parse(R"({"request_id":"r"})");
  llm::TranscriptionResult text;
  text.text = "hello world";
  // The first segment has a speaker and the second has none, so one list covers both the text and
  // the None form.
  text.segments = {{0.0, 1.5, "hello", "S0"}, {1.5, 2.0, "world", std::nullopt}};
  text.language = "en";
  llm::TranscriptionResult empty;
  llm::AudioResult audio;
  audio.audio = {llm::GeneratedAudio{output(llm::MediaFormat::Mp3, "a"), 2.5f, std::nullopt, 1}};
  // Left at its defaults: the list is empty and cost is None, but timing is still an object, whose
  // three fields are None.
  llm::VideoResult video;
  llm::ThreeDResult three_d;
  three_d.models = {llm::Generated3DModel{output(llm::MediaFormat::Glb, "g"), 10, 20, false, true}};
  Snippet s;
  s.with("images", new_class_object(PyImageResult{images}))
      .with("text", new_class_object(PyTranscriptionResult{text}))
      .with("empty", new_class_object(PyTranscriptionResult{empty}))
      .with("audio", new_class_object(PyAudioResult{audio}))
      .with("video", new_class_object(PyVideoResult{video}))
      .with("three_d", new_class_object(PyThreeDResult{three_d}));
  // Two reads of images give separate lists with separate items. The reprs are a fixed text
  // without contents. The constructors are tried with and without an argument, because both must
  // be refused.
  s.run(R"PY(
import vornex, pytest
a, b = images.images, images.images
assert a is not b and a[0] is not b[0] and [i.media.url for i in a] == ["u1", "u2"]
assert [(i.width, i.height) for i in a] == [(1, 2), (3, 4)]
t = images.timing
assert isinstance(t, vornex.RequestTiming) and (t.queue_ms, t.execution_ms, t.total_ms) == (5, 6, 11)
assert images.cost == 0.0 and images.metadata == {"request_id": "r"}
assert repr(images) == "ImageResult(...)" == str(images)
assert [repr(x) for x in (video, audio, three_d, text)] == ["VideoResult(...)", "AudioResult(...)", "ThreeDResult(...)", "TranscriptionResult(...)"]
assert video.videos == [] and video.cost is None and video.metadata is None
assert (video.timing.queue_ms, video.timing.execution_ms, video.timing.total_ms) == (None, None, None)
assert audio.audio[0].duration_seconds == 2.5 and audio.audio[0].channels == 1
assert three_d.models[0].has_animations is True and three_d.models[0].face_count == 20
segs = text.segments
assert [(x.text, x.start, x.end, x.speaker) for x in segs] == [("hello", 0.0, 1.5, "S0"), ("world", 1.5, 2.0, None)]
assert all(isinstance(x, vornex.TranscriptionSegment) for x in segs)
assert (text.text, text.language) == ("hello world", "en")
assert (empty.segments, empty.language, empty.text) == ([], None, "")
for cls in (vornex.ImageResult, vornex.VideoResult, vornex.AudioResult, vornex.ThreeDResult, vornex.TranscriptionResult):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(1)
with pytest.raises(AttributeError):
    images.cost = 1.0
)PY");
}

TEST(ComputeClasses, HandleAndResultForms) {
  // The timestamp holds seconds and nanoseconds; with zero nanoseconds the printed time has no
  // fraction.
  llm::JobHandle whole{"req-1", "rez", "rez-ai/flux/dev", serde::Timestamp{1700000000, 0}};
  // The fraction is printed in groups of three digits: 120,000,000 ns gives .120, and the 120,000
  // ns of the next handle give .000120, with the trailing zero kept.
  llm::JobHandle milli{"req-2", "rez", "m", serde::Timestamp{1700000000, 120'000'000}};
  llm::JobHandle micro{"req-3", "rez", "m", serde::Timestamp{1700000000, 120'000}};
  llm::ComputeResult result;
  result.job = whole;
  // The marker-shaped key sits at the top level, beside real output, and must come through as an
  // ordinary key with its text value.
  result.output = json::Value::parse(R"({"images":[{"url":"u"}],"__vornex_pickled__":"x"})");
  result.timing = {std::nullopt, 2000, 2500};
  result.metadata = json::Value::parse(R"({"status":"COMPLETED"})");
  Snippet s;
  s.with("h", new_class_object(PyJobHandle{whole}))
      .with("h_ms", new_class_object(PyJobHandle{milli}))
      .with("h_us", new_class_object(PyJobHandle{micro}))
      .with("r", new_class_object(PyComputeResult{result}))
      .with("bare", new_class_object(PyComputeResult{llm::ComputeResult{}}));
  // The job inside a result is a plain dict with sorted keys and a time ending in Z, whereas the
  // handle's submitted_at ends in +00:00. A second read of output converts it afresh, so clearing
  // the images list in one copy leaves the result intact. Item lookup on a handle is case
  // sensitive and raises KeyError with the key that was asked for.
  s.run(R"PY(
import vornex, pytest
assert (h.id, h.provider, h.model) == ("req-1", "rez", "rez-ai/flux/dev")
assert h.submitted_at == "2023-11-14T22:13:20+00:00" == h["submitted_at"]
assert h_ms.submitted_at.endswith(":20.120+00:00") and h_us.submitted_at.endswith(":20.000120+00:00")
assert h["id"] == "req-1" and h["model"] == "rez-ai/flux/dev" and h["provider"] == "rez"
with pytest.raises(KeyError) as e:
    h["ID"]
assert e.value.args == ("ID",)
with pytest.raises(TypeError):
    h[0]
assert repr(h) == "JobHandle(id='req-1', provider='rez', model='rez-ai/flux/dev')"
job = r.job
assert job == {"id": "req-1", "model": "rez-ai/flux/dev", "provider": "rez", "submitted_at": "2023-11-14T22:13:20Z"}
assert list(job) == ["id", "model", "provider", "submitted_at"]
out = r.output
# Service output stays plain data: a marker-shaped key is just a key.
assert out == {"__vornex_pickled__": "x", "images": [{"url": "u"}]}
out["images"].clear()
assert r.output["images"] == [{"url": "u"}]
assert (r.timing.queue_ms, r.timing.execution_ms, r.timing.total_ms) == (None, 2000, 2500)
assert r.cost is None and r.metadata == {"status": "COMPLETED"}
assert bare.job is None and bare.output is None
for cls in (vornex.Compute, vornex.JobHandle, vornex.JobStatus, vornex.ComputeResult):
    with pytest.raises(TypeError):
        cls()
)PY");
}

}  // namespace
}  // namespace vornex::py
