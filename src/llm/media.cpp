// The media-type table: serialised names, MIME types and the MIME spellings read back.
#include "llm/media.h"

#include <array>

namespace vornex::llm {

namespace {

using F = MediaFormat;

// One row per format: the serialised name and the media type. The row's position is its only link
// to the enum, so a row must never be moved on its own.
struct FormatRow {
  std::string_view name;
  std::string_view mime;
};

// Indexed by Format; the last row (Other) reports its stored text instead.
constexpr std::array<FormatRow, MediaType::kFormatCount> kFormats = {{
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"web_p", "image/webp"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"tiff", "image/tiff"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"mp4", "video/mp4"},
    {"web_m", "video/webm"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"m4a", "audio/mp4"},
    {"webm_audio", "audio/webm"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"obj", "model/obj"},
    {"fbx", "application/octet-stream"},
    {"usdz", "model/vnd.usdz+zip"},
    {"stl", "model/stl"},
    {"ply", "application/x-ply"},
    {"pdf", "application/pdf"},
    {"other", ""},
}};

struct MimeAlias {
  std::string_view mime;
  F format;
};

// Spellings that services use besides each format's own media type.
constexpr MimeAlias kAliases[] = {
    {"image/jpg", F::Jpeg}, {"image/x-bmp", F::Bmp}, {"image/vnd.microsoft.icon", F::Ico},
    {"audio/mp3", F::Mp3},  {"audio/wave", F::Wav},  {"audio/x-wav", F::Wav},
    {"audio/m4a", F::M4a},  {"audio/x-m4a", F::M4a},
};

// Turns a run-time index into the matching variant alternative, which is a compile-time choice.
// The index must be below sizeof...(I); nothing is checked here.
template <std::size_t... I>
media_format::Variant fixed_of(std::size_t index, std::index_sequence<I...>) {
  // Built once, on the first call, with one default-made Fixed value per format in enum order, so
  // entry 0 is Png.
  static const media_format::Variant kFixed[] = {media_format::Fixed<static_cast<F>(I)>{}...};
  return kFixed[index];
}

}  // namespace

// Other is split off first because it lies just past the end of the fixed table. Built this way it
// carries no media-type text; MediaType::other supplies one.
MediaType::MediaType(MediaFormat f)
    : media_format::Variant(f == F::Other
                                ? media_format::Variant(media_format::Other{})
                                : fixed_of(static_cast<std::size_t>(f),
                                           std::make_index_sequence<media_format::kFixedCount>{})) {
}

std::string_view MediaType::format_name(MediaFormat format) {
  return kFormats[static_cast<int>(format)].name;
}

// For Other the view points into this object and lasts only as long as its text does. For the
// fixed formats it points at string constants.
std::string_view MediaType::mime_type() const {
  if (const auto* other = std::get_if<media_format::Other>(this)) return other->mime;
  return kFormats[index()].mime;
}

// Tries the formats' own types first, then the aliases. "Image/JPG" becomes "image/jpg", matches
// no row, and is found as an alias of Jpeg. Parameters are not cut off, so "image/png; q=1" ends
// as Other.
MediaType MediaType::from_mime(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Stops before the last row, since Other has no media type of its own to match.
  for (std::size_t i = 0; i + 1 < kFormats.size(); ++i) {
    // Fbx's media type is the generic octet stream: reading it back must not claim Fbx.
    if (static_cast<F>(i) == F::Fbx) continue;
    if (kFormats[i].mime == lowered) return MediaType(static_cast<F>(i));
  }
  for (const auto& alias : kAliases) {
    if (alias.mime == lowered) return MediaType(alias.format);
  }
  // The lower-cased text is what gets stored, so the caller's capitals are lost here, unlike with
  // a direct call of MediaType::other.
  return MediaType::other(std::move(lowered));
}

}  // namespace vornex::llm
