// Where one piece of media comes from: URL, inline base64, local file, provider file or store handle.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "llm/content_handle.h"
#include "llm/usage.h"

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

}  // namespace source

/// A media source; the variant index is the tag index ("url" 0 ... "handle" 4).
using ImageSource = std::variant<source::Url, source::Base64, source::File, source::ProviderFile, source::Handle>;
/// The second name of the same type.
using MediaSource = ImageSource;

}  // namespace vornex::llm
