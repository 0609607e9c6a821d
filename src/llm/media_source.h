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

/// A local file-system path. It derives from std::filesystem::path only so that a record
/// holding one can be reset with `= {}` (the engine's record reader does that; a bare path
/// makes that assignment ambiguous); it reads and writes exactly as a path.
struct FilePath : std::filesystem::path {
  FilePath() = default;
  template <class... Args>
  FilePath(Args&&... args)
      : std::filesystem::path(std::forward<Args>(args)...) {}  // NOLINT: any path source
  const std::filesystem::path& native_path() const { return *this; }
};

template <class S>
serde::Result<void> read_into(S& src, FilePath& out, std::string_view expecting = {}) {
  return serde::read_into(src, static_cast<std::filesystem::path&>(out), expecting);
}
template <class W>
void write_into(W& sink, const FilePath& value) {
  serde::write_into(sink, value.native_path());
}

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
  FilePath path;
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
