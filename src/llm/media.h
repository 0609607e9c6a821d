// File formats of generated media, with their MIME types, and the generated-media records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::llm {

/// A concrete file format of generated media.
enum class MediaFormat : std::uint8_t {
  Png,
  Jpeg,
  WebP,
  Gif,
  Svg,
  Bmp,
  Tiff,
  Avif,
  Ico,
  Mp4,
  WebM,
  Mov,
  Avi,
  Mkv,
  Mp3,
  Wav,
  Ogg,
  Flac,
  Aac,
  M4a,
  WebmAudio,
  Glb,
  Gltf,
  Obj,
  Fbx,
  Usdz,
  Stl,
  Ply,
  Pdf,
  Other,
};

namespace media_format {

/// One of the 29 fixed formats, as a variant alternative.
template <MediaFormat F>
struct Fixed {
  bool operator==(const Fixed&) const = default;
};

/// Any other format, named by its media type.
struct Other {
  std::string mime;
  bool operator==(const Other&) const = default;
};

template <class Seq>
struct Alternatives;
template <std::size_t... I>
struct Alternatives<std::index_sequence<I...>> {
  using type = std::variant<Fixed<static_cast<MediaFormat>(I)>..., Other>;
};

inline constexpr std::size_t kFixedCount = static_cast<std::size_t>(MediaFormat::Other);
using Variant = Alternatives<std::make_index_sequence<kFixedCount>>::type;

}  // namespace media_format

/// A file format with its media type; the variant index is the `MediaFormat`.
struct MediaType : media_format::Variant {
  using Format = MediaFormat;
  static constexpr std::size_t kFormatCount = media_format::kFixedCount + 1;

  MediaType() = default;
  MediaType(MediaFormat f);  // NOLINT: a format is a media type
  static MediaType other(std::string mime_text) {
    return MediaType(media_format::Variant(media_format::Other{std::move(mime_text)}));
  }

  MediaFormat format() const { return static_cast<MediaFormat>(index()); }
  /// The media (MIME) type text; for `Other` the stored text exactly.
  std::string_view mime_type() const;
  /// The serialised name ("web_p", "other").
  std::string_view name() const { return format_name(format()); }
  static std::string_view format_name(MediaFormat format);

  /// The format of a media-type text (ASCII case ignored, nothing trimmed); never fails.
  static MediaType from_mime(std::string_view text);

 private:
  explicit MediaType(media_format::Variant v) : media_format::Variant(std::move(v)) {}
};

namespace media_format {

template <std::size_t I>
constexpr auto fixed_alt() {
  // Declared names in upper camel case; the snake-case rule gives "web_p", "webm_audio".
  constexpr std::string_view kNames[] = {
      "Png",       "Jpeg", "WebP", "Gif", "Svg", "Bmp",  "Tiff", "Avif", "Ico", "Mp4",
      "WebM",      "Mov",  "Avi",  "Mkv", "Mp3", "Wav",  "Ogg",  "Flac", "Aac", "M4a",
      "WebmAudio", "Glb",  "Gltf", "Obj", "Fbx", "Usdz", "Stl",  "Ply",  "Pdf"};
  return serde::unit<Fixed<static_cast<MediaFormat>(I)>>(kNames[I]);
}

constexpr auto serde_schema(serde::tag_t<Other>) {
  return serde::record<Other>("Other", serde::field("mime", &Other::mime));
}

}  // namespace media_format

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

// ---- JSON forms -----------------------------------------------------------------------

/// Tagged by "type": {"type": "png"}, {"type": "other", "mime": "..."}; no bare-string form.
constexpr auto serde_schema(serde::tag_t<MediaType>) {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return serde::internally_tagged<MediaType>("MediaType", "type", serde::Rename::SnakeCase,
                                               media_format::fixed_alt<I>()...,
                                               serde::alt<media_format::Other>("Other"));
  }
  (std::make_index_sequence<media_format::kFixedCount>{});
}

constexpr auto serde_schema(serde::tag_t<MediaOutput>) {
  using T = MediaOutput;
  return serde::record<T>(
      "MediaOutput", serde::field("url", &T::url), serde::field("base64", &T::base64),
      serde::field("raw_content", &T::raw_content), serde::field("media_type", &T::media_type),
      serde::field("file_size", &T::file_size), serde::field("metadata", &T::metadata));
}
constexpr auto serde_schema(serde::tag_t<GeneratedImage>) {
  using T = GeneratedImage;
  return serde::record<T>("GeneratedImage", serde::field("media", &T::media),
                          serde::field("width", &T::width), serde::field("height", &T::height));
}
constexpr auto serde_schema(serde::tag_t<GeneratedVideo>) {
  using T = GeneratedVideo;
  return serde::record<T>("GeneratedVideo", serde::field("media", &T::media),
                          serde::field("width", &T::width), serde::field("height", &T::height),
                          serde::field("duration_seconds", &T::duration_seconds),
                          serde::field("fps", &T::fps));
}
constexpr auto serde_schema(serde::tag_t<GeneratedAudio>) {
  using T = GeneratedAudio;
  return serde::record<T>("GeneratedAudio", serde::field("media", &T::media),
                          serde::field("duration_seconds", &T::duration_seconds),
                          serde::field("sample_rate", &T::sample_rate),
                          serde::field("channels", &T::channels));
}
constexpr auto serde_schema(serde::tag_t<Generated3DModel>) {
  using T = Generated3DModel;
  return serde::record<T>("Generated3DModel", serde::field("media", &T::media),
                          serde::field("vertex_count", &T::vertex_count),
                          serde::field("face_count", &T::face_count),
                          serde::field("has_textures", &T::has_textures),
                          serde::field("has_animations", &T::has_animations));
}

}  // namespace vornex::llm
