// Handles to content registered with a content store, and the kinds of stored content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::llm {

/// What a stored piece of content is.
enum class ContentKind : std::uint8_t {
  Image,
  Audio,
  Video,
  Document,
  ThreeDModel,
  Cad,
  Archive,
  Font,
  Code,
  Data,
  Other,
};

inline constexpr std::string_view kContentKindNames[] = {
    "image", "audio", "video", "document", "three_d_model", "cad",
    "archive", "font", "code", "data", "other"};

/// The serialised name of a content kind ("three_d_model").
constexpr std::string_view content_kind_name(ContentKind kind) {
  return kContentKindNames[static_cast<int>(kind)];
}

/// A stable reference to content held by a content store, with what was known when it was put.
struct ContentHandle {
  std::string id;
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;

  bool operator==(const ContentHandle&) const = default;
};

}  // namespace vornex::llm
