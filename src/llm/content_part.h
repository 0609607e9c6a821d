// The typed parts of a multimodal message: text, image, file, audio and video.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/media_source.h"
#include "serde/schema.h"

namespace vornex::llm {

struct ImageContent {
  ImageSource source;
  std::optional<std::string> media_type;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;
  bool operator==(const AudioContent&) const = default;
};

struct VideoContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;
  bool operator==(const VideoContent&) const = default;
};

struct FileContent {
  ImageSource source;
  std::string media_type;  // required; an empty string is a value
  std::optional<std::string> filename;
  bool operator==(const FileContent&) const = default;
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

/// One part of a message; the variant index is the numeric tag a reader accepts (file before
/// audio).
using ContentPart = std::variant<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;

// ---- JSON forms -----------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<ImageContent>) {
  using T = ImageContent;
  return serde::record<T>("ImageContent", serde::field("source", &T::source),
                          serde::field("media_type", &T::media_type));
}
constexpr auto serde_schema(serde::tag_t<AudioContent>) {
  using T = AudioContent;
  return serde::record<T>("AudioContent", serde::field("source", &T::source),
                          serde::field("media_type", &T::media_type),
                          serde::field("duration_seconds", &T::duration_seconds));
}
constexpr auto serde_schema(serde::tag_t<VideoContent>) {
  using T = VideoContent;
  return serde::record<T>("VideoContent", serde::field("source", &T::source),
                          serde::field("media_type", &T::media_type),
                          serde::field("duration_seconds", &T::duration_seconds));
}
constexpr auto serde_schema(serde::tag_t<FileContent>) {
  using T = FileContent;
  return serde::record<T>("FileContent", serde::field("source", &T::source),
                          serde::field("media_type", &T::media_type),
                          serde::field("filename", &T::filename));
}
constexpr auto serde_schema(serde::tag_t<TextPart>) {
  return serde::record<TextPart>("Text", serde::field("text", &TextPart::text));
}

/// Tagged by "type"; the media variants hold their record whole, so messages name the record
/// ("struct ImageContent with 2 elements").
constexpr auto serde_schema(serde::tag_t<ContentPart>) {
  return serde::internally_tagged<ContentPart>(
      "ContentPart", "type", serde::Rename::SnakeCase, serde::alt<TextPart>("Text"),
      serde::newtype<ImageContent>("Image"), serde::newtype<FileContent>("File"),
      serde::newtype<AudioContent>("Audio"), serde::newtype<VideoContent>("Video"));
}

}  // namespace vornex::llm
