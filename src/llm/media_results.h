// The results of the media capabilities, and the voice handle a voice-cloning provider hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/media.h"
#include "llm/response.h"
#include "llm/usage.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::llm {

/// Images generated, upscaled or freed of their background.
struct ImageResult {
  // The list may be empty; the record does not tie its length to image_count.
  std::vector<GeneratedImage> images;
  RequestTiming timing;
  // Unset means that no cost is known, which is different from a cost of 0.
  std::optional<double> cost;  // US dollars
  std::optional<TokenUsage> usage;
  // Kept apart from the list and not derived from it. JSON with three images but no image_count
  // reads as 0, so use images.size() for the number actually held.
  std::uint32_t image_count = 0;
  json::Value metadata;
  bool operator==(const ImageResult&) const = default;
};

// Differs from ImageResult in its list and its quantity, which is a length in seconds instead of a
// count.
struct VideoResult {
  std::vector<GeneratedVideo> videos;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  // One figure for the whole result, as a double. Each video has its own optional duration_seconds
  // as a float, and the two are not reconciled here.
  double video_seconds = 0;
  json::Value metadata;
  bool operator==(const VideoResult&) const = default;
};

/// Speech, music and sound effects.
struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;
  json::Value metadata;
  bool operator==(const AudioResult&) const = default;
};

// Has no quantity field, so this result has nothing that defaults to zero.
struct ThreeDResult {
  std::vector<Generated3DModel> models;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  json::Value metadata;
  bool operator==(const ThreeDResult&) const = default;
};

// Holds text and segments where the other results hold a list of media. The two are separate
// fields, and changing one does not update the other.
struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  // Optional here as in TranscriptionRequest, but a separate value: it is not filled from the
  // request.
  std::optional<std::string> language;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;
  json::Value metadata;
  bool operator==(const TranscriptionResult&) const = default;
};

/// A persisted voice of a voice-cloning provider: returned by cloning and listing, passed back to
/// delete it.
struct VoiceHandle {
  // Identifies the voice together with `provider`; keep both when storing a handle, since deletion
  // takes the handle back.
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> language;
  std::optional<std::string> description;
  json::Value metadata;
  bool operator==(const VoiceHandle&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------
// The media list, the timing and the metadata are required; the quantity reads as zero when
// missing.

constexpr auto serde_schema(serde::tag_t<ImageResult>) {
  using T = ImageResult;
  // The cost and usage may be missing because they are optionals, and image_count because it is
  // marked defaulted. The metadata has neither, so a writer without any must still give
  // "metadata": null.
  return serde::record<T>("ImageResult", serde::field("images", &T::images),
                          serde::field("timing", &T::timing), serde::field("cost", &T::cost),
                          serde::field("usage", &T::usage),
                          serde::field("image_count", &T::image_count).defaulted(),
                          serde::field("metadata", &T::metadata));
}
constexpr auto serde_schema(serde::tag_t<VideoResult>) {
  using T = VideoResult;
  return serde::record<T>("VideoResult", serde::field("videos", &T::videos),
                          serde::field("timing", &T::timing), serde::field("cost", &T::cost),
                          serde::field("usage", &T::usage),
                          serde::field("video_seconds", &T::video_seconds).defaulted(),
                          serde::field("metadata", &T::metadata));
}
constexpr auto serde_schema(serde::tag_t<AudioResult>) {
  using T = AudioResult;
  return serde::record<T>("AudioResult", serde::field("audio", &T::audio),
                          serde::field("timing", &T::timing), serde::field("cost", &T::cost),
                          serde::field("usage", &T::usage),
                          serde::field("audio_seconds", &T::audio_seconds).defaulted(),
                          serde::field("metadata", &T::metadata));
}
constexpr auto serde_schema(serde::tag_t<ThreeDResult>) {
  using T = ThreeDResult;
  // Nothing is marked defaulted: models, timing and metadata must all be present, and only cost
  // and usage may be left out.
  return serde::record<T>("ThreeDResult", serde::field("models", &T::models),
                          serde::field("timing", &T::timing), serde::field("cost", &T::cost),
                          serde::field("usage", &T::usage), serde::field("metadata", &T::metadata));
}
constexpr auto serde_schema(serde::tag_t<TranscriptionResult>) {
  using T = TranscriptionResult;
  // Both text and segments are required, so a transcription without segments has to say
  // "segments": [].
  return serde::record<T>(
      "TranscriptionResult", serde::field("text", &T::text), serde::field("segments", &T::segments),
      serde::field("language", &T::language), serde::field("timing", &T::timing),
      serde::field("cost", &T::cost), serde::field("usage", &T::usage),
      serde::field("audio_seconds", &T::audio_seconds).defaulted(),
      serde::field("metadata", &T::metadata));
}
/// `metadata` must be present, though null is a value.
constexpr auto serde_schema(serde::tag_t<VoiceHandle>) {
  using T = VoiceHandle;
  // The metadata is stricter than `parameters` in VoiceCloneRequest, which may be left out. A
  // handle saved without the key cannot be read back.
  return serde::record<T>(
      "VoiceHandle", serde::field("id", &T::id), serde::field("name", &T::name),
      serde::field("provider", &T::provider), serde::field("language", &T::language),
      serde::field("description", &T::description), serde::field("metadata", &T::metadata));
}

}  // namespace vornex::llm
