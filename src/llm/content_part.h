// The typed parts of a multimodal message: text, image, file, audio and video.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/media_source.h"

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

/// One part of a message; the variant index is the numeric tag a reader accepts (file before audio).
using ContentPart = std::variant<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;

}  // namespace vornex::llm
