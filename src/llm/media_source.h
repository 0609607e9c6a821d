// Where one piece of media comes from: URL, inline base64, local file, provider file or store
// handle.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "llm/content_handle.h"
#include "llm/usage.h"
#include "serde/codec.h"
#include "serde/schema.h"

namespace vornex::llm {

namespace source {

struct Url {
  std::string url;
  bool operator==(const Url&) const = default;
};

struct Base64 {
  std::string data;  // never checked to be valid base64
  bool operator==(const Base64&) const = default;
};

/// A path on this machine. Only a caller may put one here: providers must not read a path
/// that model output chose (see docs/llm.md).
struct File {
  std::filesystem::path path;
  bool operator==(const File&) const = default;
};

struct ProviderFile {
  ProviderId provider = ProviderId::OpenAi;
  std::string id;
  bool operator==(const ProviderFile&) const = default;
};

struct Handle {
  ContentHandle handle;
  bool operator==(const Handle&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<Url>) {
  return serde::record<Url>("Url", serde::field("url", &Url::url));
}
constexpr auto serde_schema(serde::tag_t<Base64>) {
  return serde::record<Base64>("Base64", serde::field("data", &Base64::data));
}
constexpr auto serde_schema(serde::tag_t<File>) {
  return serde::record<File>("File", serde::field("path", &File::path));
}
constexpr auto serde_schema(serde::tag_t<ProviderFile>) {
  return serde::record<ProviderFile>("ProviderFile",
                                     serde::field("provider", &ProviderFile::provider),
                                     serde::field("id", &ProviderFile::id));
}
constexpr auto serde_schema(serde::tag_t<Handle>) {
  return serde::record<Handle>("Handle", serde::field("handle", &Handle::handle));
}

}  // namespace source

/// A media source; the variant index is the tag index ("url" 0 ... "handle" 4).
using ImageSource =
    std::variant<source::Url, source::Base64, source::File, source::ProviderFile, source::Handle>;
/// The second name of the same type.
using MediaSource = ImageSource;

namespace source {

// Declared in the alternatives' namespace, where lookup of a std::variant finds it.
/// Tagged by "type": {"type": "url", "url": "..."}; also ["url", "..."].
constexpr auto serde_schema(serde::tag_t<ImageSource>) {
  return serde::internally_tagged<ImageSource>(
      "ImageSource", "type", serde::Rename::SnakeCase, serde::alt<source::Url>("Url"),
      serde::alt<source::Base64>("Base64"), serde::alt<source::File>("File"),
      serde::alt<source::ProviderFile>("ProviderFile"), serde::alt<source::Handle>("Handle"));
}

}  // namespace source

}  // namespace vornex::llm
