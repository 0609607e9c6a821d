// Handles to content registered with a content store, and the kinds of stored content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serde/enum_by_name.h"
#include "serde/schema.h"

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
    "image",   "audio", "video", "document", "three_d_model", "cad",
    "archive", "font",  "code",  "data",     "other"};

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

// ---- JSON forms -----------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<ContentKind>) {
  return serde::enumeration<ContentKind>("ContentKind", "image", "audio", "video", "document",
                                         "three_d_model", "cad", "archive", "font", "code", "data",
                                         "other");
}

template <class S>
serde::Result<void> read_into(S& src, ContentKind& out, std::string_view expecting = {}) {
  return serde::read_enum_by_name(src, out, expecting);
}

// Only id and kind are needed in the array form; the optional fields may be left off.
constexpr auto serde_schema(serde::tag_t<ContentHandle>) {
  using T = ContentHandle;
  return serde::record<T>("ContentHandle", serde::field("id", &T::id),
                          serde::field("kind", &T::kind),
                          serde::field("mime_type", &T::mime_type).defaulted(),
                          serde::field("byte_size", &T::byte_size).defaulted(),
                          serde::field("display_name", &T::display_name).defaulted());
}

}  // namespace vornex::llm
