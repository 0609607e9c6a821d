// The typed inputs of the media capabilities (image, upscale, video, speech, music, transcription,
// 3D, background removal, voice cloning), with the JSON form request hooks rewrite.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "llm/media_source.h"
#include "serde/json_value.h"
#include "serde/schema.h"
#include "serde/serde.h"

namespace vornex::llm {

/// Text to image.
struct ImageRequest {
  // The only field besides `parameters` that is not optional, and the one key that JSON must
  // supply.
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Unset means the caller stated no number; the request itself puts no default in its place.
  std::optional<std::uint32_t> num_images;
  std::optional<std::string> model;
  json::Value parameters;  // passed through to the provider
  bool operator==(const ImageRequest&) const = default;
};

// The scale is a plain float and not an optional, unlike the durations and speed of the other
// requests. That is why media_request_to_json treats this type separately.
struct UpscaleRequest {
  std::string image_url;
  // Starts at 0, which stands for "not filled in yet" only by convention of the caller: JSON has
  // no way to leave the key out, because the schema does not default it.
  float scale = 0;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const UpscaleRequest&) const = default;
};

/// Text to video, and image to video when `image_url` is set.
struct VideoRequest {
  std::string prompt;
  std::optional<std::string> image_url;
  std::optional<float> duration_seconds;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const VideoRequest&) const = default;
};

/// Text to speech.
struct SpeechRequest {
  std::string text;
  std::optional<std::string> voice;
  // Independent of `voice`: both, either or neither may be set, and the record does not rank them.
  std::optional<std::string> voice_url;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const SpeechRequest&) const = default;
};

/// Music, and sound effects.
struct MusicRequest {
  std::string prompt;
  std::optional<float> duration_seconds;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const MusicRequest&) const = default;
};

/// Audio to text. `audio_source` is set only for local audio (a file source); hosted services
/// read `audio_url`.
struct TranscriptionRequest {
  // Stays required in JSON even when audio_source is set, so a request for local audio must still
  // carry this key.
  std::string audio_url;
  std::optional<ImageSource> audio_source;
  std::optional<std::string> language;
  // False when the key is missing, as the schema marks it defaulted.
  bool diarize = false;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const TranscriptionRequest&) const = default;
};

// Text to 3D, or a model made from an image. The prompt is a plain string, so a request with only
// an image leaves it empty instead of unset.
struct ThreeDRequest {
  std::string prompt;
  std::optional<std::string> image_url;
  std::optional<std::string> format;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const ThreeDRequest&) const = default;
};

struct BackgroundRemovalRequest {
  std::string image_url;
  std::optional<std::string> model;
  json::Value parameters;
  bool operator==(const BackgroundRemovalRequest&) const = default;
};

struct VoiceCloneRequest {
  std::string name;
  // The key is required, but the schema sets no least number of entries.
  std::vector<std::string> reference_urls;
  std::optional<std::string> language;
  std::optional<std::string> description;
  json::Value parameters;
  bool operator==(const VoiceCloneRequest&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------
// Optional fields are written only when set; `parameters` always, and read as null when missing.

constexpr auto serde_schema(serde::tag_t<ImageRequest>) {
  using T = ImageRequest;
  // Only `parameters` is marked defaulted. The optionals need no mark, since unset is already
  // their missing state, and the prompt has none, so JSON without it is refused. A hook may thus
  // return {"prompt": "a cat"} and get a complete request with null parameters.
  return serde::record<T>(
      "ImageRequest", serde::field("prompt", &T::prompt),
      serde::field("negative_prompt", &T::negative_prompt), serde::field("width", &T::width),
      serde::field("height", &T::height), serde::field("num_images", &T::num_images),
      serde::field("model", &T::model), serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<UpscaleRequest>) {
  using T = UpscaleRequest;
  // Neither image_url nor scale is defaulted: a hook that rebuilds the object must keep both.
  return serde::record<T>("UpscaleRequest", serde::field("image_url", &T::image_url),
                          serde::field("scale", &T::scale), serde::field("model", &T::model),
                          serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<VideoRequest>) {
  using T = VideoRequest;
  return serde::record<T>(
      "VideoRequest", serde::field("prompt", &T::prompt), serde::field("image_url", &T::image_url),
      serde::field("duration_seconds", &T::duration_seconds),
      serde::field("negative_prompt", &T::negative_prompt), serde::field("width", &T::width),
      serde::field("height", &T::height), serde::field("model", &T::model),
      serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<SpeechRequest>) {
  using T = SpeechRequest;
  return serde::record<T>(
      "SpeechRequest", serde::field("text", &T::text), serde::field("voice", &T::voice),
      serde::field("voice_url", &T::voice_url), serde::field("language", &T::language),
      serde::field("speed", &T::speed), serde::field("model", &T::model),
      serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<MusicRequest>) {
  using T = MusicRequest;
  return serde::record<T>("MusicRequest", serde::field("prompt", &T::prompt),
                          serde::field("duration_seconds", &T::duration_seconds),
                          serde::field("model", &T::model),
                          serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<TranscriptionRequest>) {
  using T = TranscriptionRequest;
  // Two fields besides the optionals may be missing: diarize reads as false and `parameters` as
  // null.
  return serde::record<T>(
      "TranscriptionRequest", serde::field("audio_url", &T::audio_url),
      serde::field("audio_source", &T::audio_source), serde::field("language", &T::language),
      serde::field("diarize", &T::diarize).defaulted(), serde::field("model", &T::model),
      serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<ThreeDRequest>) {
  using T = ThreeDRequest;
  // Unlike in the image, video and music requests, the prompt is defaulted here. {"image_url":
  // "u"} alone therefore reads as a request with an empty prompt, and format and model unset.
  return serde::record<T>("ThreeDRequest", serde::field("prompt", &T::prompt).defaulted(),
                          serde::field("image_url", &T::image_url),
                          serde::field("format", &T::format), serde::field("model", &T::model),
                          serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<BackgroundRemovalRequest>) {
  using T = BackgroundRemovalRequest;
  return serde::record<T>("BackgroundRemovalRequest", serde::field("image_url", &T::image_url),
                          serde::field("model", &T::model),
                          serde::field("parameters", &T::parameters).defaulted());
}
constexpr auto serde_schema(serde::tag_t<VoiceCloneRequest>) {
  using T = VoiceCloneRequest;
  return serde::record<T>("VoiceCloneRequest", serde::field("name", &T::name),
                          serde::field("reference_urls", &T::reference_urls),
                          serde::field("language", &T::language),
                          serde::field("description", &T::description),
                          serde::field("parameters", &T::parameters).defaulted());
}

/// The JSON object a request hook sees. A non-finite scale, duration or speed is written as null;
/// only text that is not UTF-8 or parameters nested too deeply fail.
template <class Request>
serde::Result<json::Value> media_request_to_json(const Request& request) {
  // This has to be `if constexpr`: the other request types have no `scale` member, and an ordinary
  // `if` would not compile for them. Their float fields are optionals and go straight to the
  // engine below.
  if constexpr (std::is_same_v<Request, UpscaleRequest>) {
    if (!std::isfinite(request.scale)) {
      UpscaleRequest finite = request;
      finite.scale = 0;
      serde::Result<json::Value> out = serde::to_json_value(finite);
      // Replaces the 0 just written. An infinite scale for image "u" gives {"image_url": "u",
      // "scale": 0, "parameters": null}, and then the scale becomes null, so a hook does not
      // mistake it for a real 0. On failure there is no object to change, and the error is
      // returned as it is.
      if (out) (*out)["scale"] = nullptr;
      return out;
    }
  }
  return serde::to_json_value(request);
}

/// The request read back from what a hook returned; the reader's error otherwise.
template <class Request>
serde::Result<Request> media_request_from_json(const json::Value& value) {
  // The target type must be named by the caller, as it cannot be deduced from the JSON value.
  // Nothing of the request from before the hook is merged in: an optional field the hook dropped
  // comes back unset.
  return serde::from_json_value<Request>(value);
}

}  // namespace vornex::llm
