// The rez media operations: each builds a job input, runs the job on the queue and reads the
// job's output into a media result.
#include "llm/media.h"

#include <cmath>
#include <limits>
#include <utility>

#include "providers/rez/provider.h"
#include "serde/serde.h"

namespace vornex::providers::rez {
namespace {

/// A float setting as a JSON number, or null when it is not finite.
json::Value float_json(float v) {
  // JSON has no way to write NaN or infinity, so such a setting goes out as an explicit null and
  // its key stays in the job input. Finite values are widened to double, so 0.1f is sent as
  // roughly 0.10000000149.
  return std::isfinite(v) ? json::Value(static_cast<double>(v)) : json::Value();
}

/// A non-negative integer "file_size", else none.
std::optional<std::uint64_t> file_size_of(const json::Value& object) {
  auto it = object.find("file_size");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // The unsigned case comes before the signed read so that sizes above the int64 maximum come
  // through whole. A size written as a float, such as 1024.0, has already been rejected above.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Strict read with no conversion: a missing key, a null and a number all give none, so callers
// can't tell an absent member from one of the wrong type.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// An item described by an object (url, content_type, file_size) or by anything else (nothing
/// but its default type); its metadata is a copy of the value.
llm::MediaOutput media_from(const json::Value& value, std::string_view default_type) {
  llm::MediaOutput m;
  std::string type(default_type);
  // A bare string, null or empty object skips this block and still yields an item, with the
  // default type and no URL. Callers that need a URL have to check for it themselves.
  if (value.is_object() && !value.empty()) {
    m.url = string_member(value, "url");
    if (auto ct = string_member(value, "content_type")) type = *ct;
    m.file_size = file_size_of(value);
  }
  m.media_type = llm::MediaType::from_mime(type);
  // The whole value is kept, so members not read here, and values that aren't objects, stay
  // reachable through the metadata.
  m.metadata = value;
  return m;
}

// Converts an image already parsed by serde. The default type applies only when the image names no
// content type: generation passes "image/jpeg", upscaling and background removal pass "image/png".
llm::GeneratedImage image_from(const Image& image, std::string_view default_type) {
  llm::GeneratedImage g;
  g.media.url = image.url;
  g.media.media_type =
      llm::MediaType::from_mime(image.content_type.value_or(std::string(default_type)));
  g.width = image.width;
  g.height = image.height;
  return g;
}

llm::VornexError unreadable(std::string_view prefix, const serde::Error& error) {
  return llm::VornexError::serialization(std::string(prefix) + error.message());
}

/// "duration" of a video job: the whole seconds as a decimal string, saturated to u32.
std::string whole_seconds(float seconds) {
  // Written as a negated comparison so that NaN also lands here, along with zero and negatives.
  // Casting NaN to an integer would be undefined.
  if (!(seconds > 0)) return "0";
  // As a float this limit rounds up to 4294967296. The largest float below it is 4294967040, which
  // fits in 32 bits, so the cast below is always in range. The cast drops the fraction: 7.9 gives
  // "7" and 0.5 gives "0".
  if (seconds >= 4294967295.0f) return "4294967295";
  return std::to_string(static_cast<std::uint32_t>(seconds));
}

// Copies the job facts that each result type shares. Metadata is left to the callers because they
// fill it differently: from the job's metadata, from its output, or not at all.
template <class R>
void take_job(R& r, llm::ComputeResult& job) {
  r.timing = job.timing;
  r.cost = job.cost;
}

}  // namespace

// Common path of the media operations: merge the caller's extra parameters into the input, run the
// job, then hand the finished job to `read`. The reader gets a mutable reference and may move
// parts out, so nothing here uses the job afterwards. The template is defined in this source file,
// so code that instantiates it has to live here too.
template <class Result, class Read>
rt::awaitable<llm::Result<Result>> RezProvider::run_media(std::string model, json::Value input,
                                                          json::Value parameters,
                                                          std::uint32_t budget, Read read) const {
  // Must run before the next line, which moves `input` into the request; a later merge would not
  // reach the job.
  merge_parameters(input, parameters);
  llm::ComputeRequest request{std::move(model), std::move(input), {}};
  llm::Result<llm::ComputeResult> job =
      co_await run_job(connection_, poll_interval(), std::move(request), budget);
  // A failed job passes its error on unchanged and `read` is not called, so readers only deal with
  // finished jobs.
  if (!job) co_return std::unexpected(std::move(job.error()));
  llm::Result<Result> out = read(*job);
  co_return out;
}

rt::awaitable<llm::Result<llm::ImageResult>> RezProvider::generate_image(
    llm::ImageRequest request) const {
  json::Value input = json::Value::object();
  input["prompt"] = request.prompt;
  // The size is sent as one object, for example {"width": 1024, "height": 768}, and only when both
  // sides are given. A width or height alone sends no size at all.
  if (request.width && request.height) {
    input["image_size"] = json::Value{{"width", *request.width}, {"height", *request.height}};
  }
  if (request.num_images) input["num_images"] = *request.num_images;
  if (request.negative_prompt) input["negative_prompt"] = *request.negative_prompt;
  std::string model = request.model.value_or("rez-ai/flux/schnell");
  llm::Result<llm::ImageResult> r = co_await run_media<llm::ImageResult>(
      std::move(model), std::move(input), std::move(request.parameters), 300,
      [](llm::ComputeResult& job) -> llm::Result<llm::ImageResult> {
        serde::Result<ImageOutput> out = serde::from_json_value<ImageOutput>(job.output);
        if (!out) return std::unexpected(unreadable("failed to parse image output: ", out.error()));
        llm::ImageResult r;
        for (const Image& image : out->images) r.images.push_back(image_from(image, "image/jpeg"));
        // Taken from the images actually returned, not from the number requested, and capped at
        // the 32-bit maximum instead of wrapping.
        r.image_count = static_cast<std::uint32_t>(
            std::min<std::size_t>(r.images.size(), std::numeric_limits<std::uint32_t>::max()));
        take_job(r, job);
        return r;
      });
  co_return r;
}

namespace {

/// Upscale and background removal: one image under "image".
llm::Result<llm::ImageResult> one_image(llm::ComputeResult& job, std::string_view prefix,
                                        bool background) {
  // Both operations return the same shape, so one output type serves them. The prefix is what
  // tells their parse errors apart.
  serde::Result<UpscaleOutput> out = serde::from_json_value<UpscaleOutput>(job.output);
  if (!out) return std::unexpected(unreadable(prefix, out.error()));
  llm::GeneratedImage image = image_from(out->image, "image/png");
  llm::ImageResult r;
  // Background removal differs from upscaling in three ways: its image always has a url value,
  // even if the job gave none; its image metadata is an empty object; and the job's metadata moves
  // into the result. These edits to `image` must come before it is moved into the list below.
  if (background) {
    if (!image.media.url) image.media.url = "";
    image.media.metadata = json::Value::object();
    r.metadata = std::move(job.metadata);
  }
  r.images.push_back(std::move(image));
  r.image_count = 1;
  take_job(r, job);
  return r;
}

}  // namespace

rt::awaitable<llm::Result<llm::ImageResult>> RezProvider::upscale_image(
    llm::UpscaleRequest request) const {
  json::Value input = json::Value::object();
  input["image_url"] = request.image_url;
  // A scale that is not finite is sent as null; the key is not dropped.
  input["scale"] = float_json(request.scale);
  std::string model = request.model.value_or("rez-ai/esrgan");
  llm::Result<llm::ImageResult> r = co_await run_media<llm::ImageResult>(
      std::move(model), std::move(input), std::move(request.parameters), 300,
      [](llm::ComputeResult& job) {
        return one_image(job, "failed to parse upscale output: ", false);
      });
  co_return r;
}

rt::awaitable<llm::Result<llm::ImageResult>> RezProvider::remove_background(
    llm::BackgroundRemovalRequest request) const {
  json::Value input = json::Value::object();
  input["image_url"] = request.image_url;
  std::string model = request.model.value_or("rez-ai/birefnet");
  llm::Result<llm::ImageResult> r = co_await run_media<llm::ImageResult>(
      std::move(model), std::move(input), std::move(request.parameters), 300,
      [](llm::ComputeResult& job) { return one_image(job, "rez bg removal: ", true); });
  co_return r;
}

// Only a non-object output or a missing "video" key is an error. {"video": null} still succeeds,
// giving a video with no URL and the default type, because media_from accepts any value.
llm::Result<llm::GeneratedVideo> parse_video_output(const json::Value& output) {
  auto it = output.is_object() ? output.find("video") : output.end();
  if (!output.is_object() || it == output.end()) {
    return std::unexpected(llm::VornexError::serialization("missing 'video' field in response"));
  }
  llm::GeneratedVideo v;
  v.media = media_from(*it, "video/mp4");
  return v;
}

// Tries "audio_url", then "audio", then "audio_file", and returns the first one it accepts. For
// example, {"audio_url": null, "audio": {"url": "a.wav"}} passes over the null and yields a.wav.
llm::Result<llm::GeneratedAudio> parse_audio_output(const json::Value& output) {
  auto missing = [] {
    return std::unexpected(llm::VornexError::serialization(
        "missing 'audio_url', 'audio', or 'audio_file' field in response"));
  };
  if (!output.is_object()) return missing();
  // A string is taken as the URL itself and typed as WAV without looking at its extension. An
  // object goes through media_from, where its own content type can replace the default. Anything
  // else gives none, so the search moves on to the next key.
  auto url_or_object = [](const json::Value& v) -> std::optional<llm::GeneratedAudio> {
    llm::GeneratedAudio a;
    if (v.is_string()) {
      a.media.url = v.get<std::string>();
      a.media.media_type = llm::MediaFormat::Wav;
      return a;
    }
    if (v.is_object()) {
      a.media = media_from(v, "audio/wav");
      return a;
    }
    return std::nullopt;
  };
  if (auto it = output.find("audio_url"); it != output.end()) {
    if (auto a = url_or_object(*it)) return *a;
  }
  // Unlike the other two keys, "audio" is final once present: whatever its value, it becomes the
  // item and "audio_file" is not tried.
  if (auto it = output.find("audio"); it != output.end()) {
    llm::GeneratedAudio a;
    a.media = media_from(*it, "audio/wav");
    return a;
  }
  if (auto it = output.find("audio_file"); it != output.end()) {
    if (auto a = url_or_object(*it)) return *a;
  }
  return missing();
}

namespace {

llm::Result<llm::VideoResult> video_result(llm::ComputeResult& job) {
  llm::Result<llm::GeneratedVideo> video = parse_video_output(job.output);
  if (!video) return std::unexpected(std::move(video.error()));
  llm::VideoResult r;
  // Read before the video is moved into the list. The parser fills in only the media, and a video
  // without a duration counts as 0 seconds.
  r.video_seconds = video->duration_seconds.value_or(0);
  r.videos.push_back(std::move(*video));
  take_job(r, job);
  r.metadata = std::move(job.metadata);
  return r;
}

// Audio counterpart of video_result, shared by speech and music. A parse error is passed on as it
// is, and the job's metadata moves into the result.
llm::Result<llm::AudioResult> audio_result(llm::ComputeResult& job) {
  llm::Result<llm::GeneratedAudio> audio = parse_audio_output(job.output);
  if (!audio) return std::unexpected(std::move(audio.error()));
  llm::AudioResult r;
  r.audio_seconds = audio->duration_seconds.value_or(0);
  r.audio.push_back(std::move(*audio));
  take_job(r, job);
  r.metadata = std::move(job.metadata);
  return r;
}

// Input shared by both video operations. The request's extra parameters are not included; each
// caller passes them to run_media, which merges them.
json::Value video_input(const llm::VideoRequest& request) {
  json::Value input = json::Value::object();
  input["prompt"] = request.prompt;
  // Video durations go out as a string of whole seconds, so 5.8 becomes "5".
  if (request.duration_seconds) input["duration"] = whole_seconds(*request.duration_seconds);
  if (request.negative_prompt) input["negative_prompt"] = *request.negative_prompt;
  return input;
}

json::Value music_input(const llm::MusicRequest& request) {
  json::Value input = json::Value::object();
  input["prompt"] = request.prompt;
  // Music durations are sent as a JSON number and keep their fraction, unlike the string used for
  // video: 12.5 stays 12.5.
  if (request.duration_seconds) input["duration"] = float_json(*request.duration_seconds);
  return input;
}

}  // namespace

rt::awaitable<llm::Result<llm::VideoResult>> RezProvider::text_to_video(
    llm::VideoRequest request) const {
  json::Value input = video_input(request);
  std::string model = request.model.value_or("rez-ai/minimax/video-01");
  llm::Result<llm::VideoResult> r = co_await run_media<llm::VideoResult>(
      std::move(model), std::move(input), std::move(request.parameters), 1200, &video_result);
  co_return r;
}

rt::awaitable<llm::Result<llm::VideoResult>> RezProvider::image_to_video(
    llm::VideoRequest request) const {
  // Checked before any input is built, so a request without an image fails without starting a job.
  if (!request.image_url) {
    co_return std::unexpected(
        llm::VornexError::validation("image_url is required for image-to-video"));
  }
  json::Value input = video_input(request);
  input["image_url"] = *request.image_url;
  std::string model = request.model.value_or("rez-ai/kling-video/v2.1/pro/image-to-video");
  llm::Result<llm::VideoResult> r = co_await run_media<llm::VideoResult>(
      std::move(model), std::move(input), std::move(request.parameters), 1200, &video_result);
  co_return r;
}

rt::awaitable<llm::Result<llm::AudioResult>> RezProvider::text_to_speech(
    llm::SpeechRequest request) const {
  json::Value input = json::Value::object();
  input["text"] = request.text;
  // Each option is sent only when set. `voice` and `voice_url` are independent, so a request with
  // both sends both.
  if (request.voice) input["voice"] = *request.voice;
  if (request.voice_url) input["voice_url"] = *request.voice_url;
  if (request.language) input["language"] = *request.language;
  if (request.speed) input["speed"] = float_json(*request.speed);
  std::string model = request.model.value_or("rez-ai/kokoro");
  llm::Result<llm::AudioResult> r = co_await run_media<llm::AudioResult>(
      std::move(model), std::move(input), std::move(request.parameters), 240, &audio_result);
  co_return r;
}

rt::awaitable<llm::Result<llm::AudioResult>> RezProvider::generate_music(
    llm::MusicRequest request) const {
  json::Value input = music_input(request);
  std::string model = request.model.value_or("rez-ai/stable-audio");
  llm::Result<llm::AudioResult> r = co_await run_media<llm::AudioResult>(
      std::move(model), std::move(input), std::move(request.parameters), 300, &audio_result);
  co_return r;
}

rt::awaitable<llm::Result<llm::AudioResult>> RezProvider::generate_sfx(
    llm::MusicRequest request) const {
  // Sound effects are music jobs: same input, same default model and same budget. A change to
  // generate_music therefore changes this operation as well.
  llm::Result<llm::AudioResult> r = co_await generate_music(std::move(request));
  co_return r;
}

namespace {

llm::Result<llm::ThreeDResult> three_d_result(llm::ComputeResult& job) {
  // The order is the priority: the first key with a usable value wins and the rest are ignored, so
  // the result holds exactly one model. With both "glb" and "obj" present, only the GLB is
  // returned.
  static constexpr std::pair<std::string_view, llm::MediaFormat> kKeys[] = {
      {"model_mesh", llm::MediaFormat::Glb}, {"model_glb", llm::MediaFormat::Glb},
      {"glb", llm::MediaFormat::Glb},        {"model_gltf", llm::MediaFormat::Gltf},
      {"gltf", llm::MediaFormat::Gltf},      {"usdz", llm::MediaFormat::Usdz},
      {"obj", llm::MediaFormat::Obj}};
  const json::Value& out = job.output;
  if (out.is_object() && !out.empty()) {
    for (const auto& [key, format] : kKeys) {
      auto it = out.find(key);
      if (it == out.end()) continue;
      llm::Generated3DModel model;
      if (it->is_string()) {
        model.media.url = it->get<std::string>();
      } else if (it->is_object() && !it->empty() && string_member(*it, "url")) {
        model.media.url = string_member(*it, "url");
        model.media.file_size = file_size_of(*it);
      } else {
        // An unusable value, such as null or an object without a string "url", does not end the
        // search. {"glb": null, "obj": "m.obj"} returns the OBJ.
        continue;
      }
      // The format comes from the key that matched; a content type inside the object is not
      // consulted.
      model.media.media_type = format;
      model.media.metadata = *it;
      llm::ThreeDResult r;
      r.models.push_back(std::move(model));
      take_job(r, job);
      r.metadata = std::move(job.metadata);
      return r;
    }
  }
  // Reached when the output is not an object, is empty, or has none of the keys with a usable
  // value. The message can therefore appear even though one of the named keys is there.
  return std::unexpected(llm::VornexError::serialization(
      "rez 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field"));
}

}  // namespace

rt::awaitable<llm::Result<llm::ThreeDResult>> RezProvider::generate_3d(
    llm::ThreeDRequest request) const {
  json::Value input = json::Value::object();
  input["prompt"] = request.prompt;
  if (request.image_url) input["image_url"] = *request.image_url;
  // This only asks for a format. The one reported in the result still depends on which key the
  // output uses.
  if (request.format) input["output_format"] = *request.format;
  std::string model = request.model.value_or("rez-ai/triposr");
  llm::Result<llm::ThreeDResult> r = co_await run_media<llm::ThreeDResult>(
      std::move(model), std::move(input), std::move(request.parameters), 300, &three_d_result);
  co_return r;
}

// Turns timed chunks into segments in their original order. Malformed chunks are skipped one by
// one, so a bad entry costs only itself, and a value that is not an array gives an empty list.
std::vector<llm::TranscriptionSegment> transcription_segments(const json::Value& chunks) {
  std::vector<llm::TranscriptionSegment> out;
  if (!chunks.is_array()) return out;
  for (const json::Value& chunk : chunks) {
    if (!chunk.is_object()) continue;
    auto text = string_member(chunk, "text");
    auto ts = chunk.find("timestamp");
    if (!text || ts == chunk.end() || !ts->is_array() || ts->size() < 2) continue;
    // Both ends must be numbers, so an open-ended chunk such as [12.5, null] is left out. Entries
    // after the second are ignored.
    if (!(*ts)[0].is_number() || !(*ts)[1].is_number()) continue;
    out.push_back({(*ts)[0].get<double>(), (*ts)[1].get<double>(), std::move(*text),
                   string_member(chunk, "speaker")});
  }
  return out;
}

rt::awaitable<llm::Result<llm::TranscriptionResult>> RezProvider::transcribe(
    llm::TranscriptionRequest request) {
  // Hosted transcription reads audio from a URL; a request made from a local file has none.
  if (request.audio_url.empty()) {
    co_return std::unexpected(llm::VornexError::validation(
        "rez transcription needs an audio_url; a local audio file cannot be sent"));
  }
  json::Value input = json::Value::object();
  input["audio_url"] = request.audio_url;
  if (request.language) input["language"] = *request.language;
  // Sent only when requested; otherwise the key is absent, not false.
  if (request.diarize) input["diarize"] = true;
  std::string model = request.model.value_or("rez-ai/whisper");
  llm::Result<llm::TranscriptionResult> r = co_await run_media<llm::TranscriptionResult>(
      std::move(model), std::move(input), std::move(request.parameters), 300,
      [](llm::ComputeResult& job) -> llm::Result<llm::TranscriptionResult> {
        llm::TranscriptionResult r;
        const json::Value& out = job.output;
        if (out.is_object()) {
          // This reader has no error path: an output without text, or one that is not an object,
          // gives a successful result with empty text.
          r.text = string_member(out, "text").value_or("");
          auto langs = out.find("inferred_languages");
          // Only the first listed language is used, and the language stays unset when the list is
          // missing, empty or doesn't start with a string.
          if (langs != out.end() && langs->is_array() && !langs->empty() &&
              (*langs)[0].is_string()) {
            r.language = (*langs)[0].get<std::string>();
          }
          if (auto chunks = out.find("chunks"); chunks != out.end()) {
            r.segments = transcription_segments(*chunks);
          }
        }
        // Adds up segment lengths, not the length of the recording: gaps are not counted and
        // overlaps count twice. A segment that ends before it starts adds 0, so [0, 2], [3, 5] and
        // [7, 6] add 4 seconds.
        for (const llm::TranscriptionSegment& s : r.segments) {
          r.audio_seconds += std::max(s.end - s.start, 0.0);
        }
        take_job(r, job);
        // Must stay after all the reads above, because `out` refers to the output being moved. The
        // result's metadata is the full job output here, not the job's own metadata as for audio
        // and video.
        r.metadata = std::move(job.output);
        return r;
      });
  co_return r;
}

}  // namespace vornex::providers::rez
