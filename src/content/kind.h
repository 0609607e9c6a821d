// Content kinds from file extensions and MIME types, and detection of a content's kind from its
// declared MIME type, its leading bytes and its name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/content_handle.h"

namespace vornex::content {

using llm::ContentKind;

/// What detection found: the kind, and the MIME type when it was declared or recognised.
struct Detection {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  bool operator==(const Detection&) const = default;
};

/// The kind of a file extension given without its dot; ASCII case does not matter.
ContentKind content_kind_from_extension(std::string_view extension);

/// The kind of a MIME type; only ASCII case is folded, nothing is trimmed.
ContentKind content_kind_from_mime(std::string_view mime);

/// The kind by the declared MIME type, then the leading bytes, then the name's extension; the
/// first that is not Other wins. Never fails.
Detection detect_content(std::optional<std::span<const std::uint8_t>> bytes,
                         std::optional<std::string_view> mime_hint,
                         std::optional<std::string_view> file_name);

/// The kind of a file by its first 8192 bytes, else by its extension (no MIME type then). Any
/// failure to read is ignored. Blocking.
Detection detect_from_path(const std::string& path);

/// The MIME type the leading bytes show, by the first signature that matches; none when none
/// does.
std::optional<std::string_view> sniff_mime(std::span<const std::uint8_t> bytes);

/// The extension of a name's last path component by the usual path rules: none for "..", for
/// a component whose only dot is its first character, or for no dot; a trailing slash is
/// ignored.
std::optional<std::string_view> path_extension(std::string_view name);

/// The last path component of `name` (a trailing slash ignored); none for the root, "." and "..".
std::optional<std::string_view> path_file_name(std::string_view name);

}  // namespace vornex::content
