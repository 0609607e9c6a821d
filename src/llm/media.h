// File formats of generated media, with their MIME types, and the generated-media records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serde/json_value.h"

namespace vornex::llm {

/// A concrete file format; `Other` carries any other media type in `mime`.
struct MediaType {
  enum class Format : std::uint8_t {
    Png, Jpeg, WebP, Gif, Svg, Bmp, Tiff, Avif, Ico,
    Mp4, WebM, Mov, Avi, Mkv,
    Mp3, Wav, Ogg, Flac, Aac, M4a, WebmAudio,
    Glb, Gltf, Obj, Fbx, Usdz, Stl, Ply,
    Pdf,
    Other,
  };
  static constexpr std::size_t kFormatCount = 30;

  Format format = Format::Other;
  std::string mime;  // only meaningful for Format::Other

  MediaType() = default;
  MediaType(Format f) : format(f) {}  // NOLINT: a fixed format is a media type
  static MediaType other(std::string mime_text) {
    MediaType t(Format::Other);
    t.mime = std::move(mime_text);
    return t;
  }

  /// The media (MIME) type text; for `Other` the stored text exactly.
  std::string_view mime_type() const;
  /// The serialised name ("web_p", "other").
  std::string_view name() const { return format_name(format); }
  static std::string_view format_name(Format format);

  /// The format of a media-type text (ASCII case ignored, nothing trimmed); never fails.
  static MediaType from_mime(std::string_view text);

  bool operator==(const MediaType&) const = default;
};

/// One generated item: where it is (URL, base64 or raw text) and its format.
struct MediaOutput {
  std::optional<std::string> url;
  std::optional<std::string> base64;
  std::optional<std::string> raw_content;
  MediaType media_type;
  std::optional<std::uint64_t> file_size;
  json::Value metadata;
  bool operator==(const MediaOutput&) const = default;
};

struct GeneratedImage {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const GeneratedImage&) const = default;
};

struct GeneratedVideo {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> duration_seconds;
  std::optional<float> fps;
  bool operator==(const GeneratedVideo&) const = default;
};

struct GeneratedAudio {
  MediaOutput media;
  std::optional<float> duration_seconds;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> channels;
  bool operator==(const GeneratedAudio&) const = default;
};

struct Generated3DModel {
  MediaOutput media;
  std::optional<std::uint64_t> vertex_count;
  std::optional<std::uint64_t> face_count;
  bool has_textures = false;
  bool has_animations = false;
  bool operator==(const Generated3DModel&) const = default;
};

}  // namespace vornex::llm
