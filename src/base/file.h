// File helpers every component shares: the OS error text, reading a file a caller names without
// being led into a FIFO or a device, a write that finishes what it starts, and replacing a file
// through a temporary name that a later opener can tell from a live writer's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::base {

/// The operating system's text for `err` ("No such file or directory"), safe on any thread.
std::string os_error_text(int err);

/// "<strerror text> (os error N)": the form every file and I/O error of the system takes.
std::string os_error(int err);

/// Why a file named by a caller cannot be read: the errno of a failed call, or, for something
/// that is not a regular file (a FIFO, a device, a socket), what it is.
struct FileError {
  int err = 0;                 // 0 when `kind` is set
  std::string_view kind = {};  // "a FIFO", "a character device", "a block device", "a socket"

  /// `os_error(err)`, or "<kind>, not a regular file".
  std::string text() const;
};

/// The error for a file of mode `mode` that is not a regular file: a directory gives EISDIR (as
/// reading one does), anything else its kind; none for a regular file.
std::optional<FileError> not_regular(mode_t mode);

/// A file a caller named, open to be read. It is opened once (links followed, without waiting
/// on a FIFO and without becoming the controlling terminal) and checked on that descriptor to be
/// a regular file; reads stop at the size it had then, so a file that grows meanwhile (or a link
/// swapped for a device) is never read without end.
class ReadableFile {
 public:
  static std::expected<ReadableFile, FileError> open(const std::filesystem::path& path);
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ~ReadableFile();

  int fd() const { return fd_; }
  /// The size when opened.
  std::uint64_t size() const { return size_; }
  /// What is left of that size after the reads made through this object.
  std::uint64_t remaining() const { return size_ - offset_; }

  /// Reads up to `n` bytes at the file offset, never past the size at opening; 0 at the end.
  /// Retries EINTR.
  std::expected<std::size_t, FileError> read_some(void* buffer, std::size_t n);
  /// Everything from the file offset up to the size at opening (less if the file shrank).
  std::expected<std::string, FileError> read_all();
  /// Up to `n` bytes from `offset`, within the size at opening (fewer where the file ends); the
  /// file offset is left alone.
  std::expected<std::string, FileError> read_range(std::uint64_t offset, std::size_t n) const;
  /// Gives up the descriptor: the caller closes it.
  int release();

 private:
  ReadableFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

/// The whole of the regular file at `path` (see ReadableFile).
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path);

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
///
/// For its whole life, commit included, it holds an exclusive advisory lock (flock) on the file,
/// so that an opener of a store shared by several processes can tell an abandoned temporary (its
/// writer was killed) from a live one: see `remove_abandoned_temporaries`.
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

  /// Removes the temporary's name now (its data goes when the descriptor closes); the object is
  /// spent. For a writer that must answer before the last holder lets go.
  void discard();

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

/// Whether `name` is exactly `<prefix><16 hex digits><suffix>`, as TempFile names it.
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix);

/// Whether `name` is ".<something><tag><16 hex digits>": a temporary beside a target that
/// TempFile named with the prefix "." + the target's name + `tag` and no suffix.
bool is_hidden_temp_name(std::string_view name, std::string_view tag);

/// Removes from the folder `dir` the temporaries whose names `is_temporary` accepts and whose
/// writer is gone: one that can be locked (see TempFile) has no live writer, and is removed
/// while the lock is held and only if the name still refers to the file locked. A live writer's
/// temporary, anything that is not a regular file, and everything on a file system without locks
/// is kept. Best effort: the number of files removed.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& dir,
                                         const std::function<bool(std::string_view)>& is_temporary);

}  // namespace vornex::base
