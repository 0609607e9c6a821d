// File helpers every component that writes durable files shares: the OS error text, a write that
// finishes what it starts, and replacing a file through a temporary name.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornex::base {

/// "<strerror text> (os error N)": the form every file error of the system takes.
std::string os_error(int err);

/// Writes all of `data` to `fd`, retrying short writes and EINTR; 0, or the errno of the failure.
int write_all(int fd, std::string_view data);
inline int write_all(int fd, const void* data, std::size_t size) {
  return write_all(fd, std::string_view(static_cast<const char*>(data), size));
}

/// Flushes the folder `dir` so that a rename inside it lasts; best effort.
void sync_dir(const std::filesystem::path& dir);

/// Whether a replacement waits for the disk: the data and the folder entry (Yes), or leaves both
/// to the kernel's write-back (No: for large bodies a crash may then lose, never tear, by design of
/// the caller).
enum class Flush : bool { No, Yes };

/// A new file beside a target, named `<prefix><16 hex digits><suffix>` in the target's folder and
/// created exclusively (mode 0666 less the umask). Removed when dropped unless committed.
class TempFile {
 public:
  static std::expected<TempFile, int> create(const std::filesystem::path& target,
                                             std::string_view prefix, std::string_view suffix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  /// Gives the file the mode `target` has (when it exists), flushes the data, closes it, renames
  /// it over `target` and flushes the folder (the flushes with Flush::Yes). On failure the
  /// temporary is removed and the errno is returned, with `step` naming what failed ("flushing",
  /// "closing", "renaming").
  int commit(const std::filesystem::path& target, Flush flush = Flush::Yes,
             std::string_view* step = nullptr);

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

/// Replaces `target` with `content` through a temporary file (see TempFile) named
/// `<prefix><16 hex digits><suffix>`: a crash leaves either the old file or the new one. 0 or
/// the errno of the failure.
int replace_file(const std::filesystem::path& target, std::string_view content,
                 std::string_view prefix, std::string_view suffix);

}  // namespace vornex::base
