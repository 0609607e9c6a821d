// The model cache: model files from the model hub kept under one root as root/repo_id/filename,
// downloaded once (with progress reports) and handed out by local path ever after.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/waiter.h"

namespace vornex::local {

/// The error of every cache operation; `display()` is the text users read.
struct ModelCacheError {
  enum class Kind : std::uint8_t { Download, CacheDir, Io, Unsupported };
  Kind kind = Kind::Io;
  std::string detail;
  /// For a `Download` error: the status the hub answered with when it did not serve the file
  /// (a missing file, a refused repository); unset when the hub could not be reached or read.
  std::optional<std::uint16_t> hub_status;

  static ModelCacheError download(std::string detail) {
    return {Kind::Download, std::move(detail)};
  }
  static ModelCacheError cache_dir(std::string detail) {
    return {Kind::CacheDir, std::move(detail)};
  }
  static ModelCacheError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  /// An Io error from an errno value: the system's text and " (os error N)".
  static ModelCacheError os(int errno_value);

  /// "failed to download model: ...", "cache directory error: ...", "IO error: ..." or
  /// "model cache operation not supported on this target: ...".
  std::string display() const;
};

template <typename T>
using CacheResult = std::expected<T, ModelCacheError>;

/// Receives download progress; called from runtime worker threads, so it must not block.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  /// `downloaded`: bytes received so far; `total`: the file's size when the hub said it.
  virtual void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
};

/// The default root: $VORNEX_CACHE_DIR/models when that is set to UTF-8 text (an empty value
/// counts as unset), else $XDG_CACHE_HOME (absolute) or $HOME/.cache, then /vornex/models.
/// Touches nothing on disk.
CacheResult<std::filesystem::path> cache_dir_resolve();

/// root/repo_id/filename, or an error when a name could leave the root: each is split on "/" and
/// refused with an empty, "." or ".." segment, a backslash or a NUL.
CacheResult<std::filesystem::path> cache_file_path(const std::filesystem::path& root,
                                                   std::string_view repo_id,
                                                   std::string_view filename);

/// A cache over one root. Immutable; share it freely.
class ModelCache {
 public:
  /// A cache at the default root (`cache_dir_resolve`).
  static CacheResult<ModelCache> open_default();
  /// A cache rooted at exactly `root`; nothing is checked or created.
  static ModelCache with_dir(std::filesystem::path root) { return ModelCache(std::move(root)); }

  const std::filesystem::path& cache_dir() const { return root_; }

  /// True when root/repo_id/filename is a regular file (links followed); any failure is false.
  bool is_cached(std::string_view repo_id, std::string_view filename) const;

  /// Makes root/repo_id/filename present and returns its path. A present file is returned at once;
  /// otherwise it is fetched from the hub (endpoint `$HF_ENDPOINT`, else the public hub) into a
  /// temporary name beside it and renamed into place when complete, so a partial file never shows
  /// under the final name. Downloads of one path in this process run one at a time.
  rt::awaitable<CacheResult<std::filesystem::path>> download(
      std::string repo_id, std::string filename,
      std::shared_ptr<ProgressCallback> progress = nullptr) const;

 private:
  explicit ModelCache(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace vornex::local
