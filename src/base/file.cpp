// Reading a file a caller names (regular files only, within their size at opening), and durable
// replacement: write a locked temporary, flush it, keep the mode, rename, flush the folder.
#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace vornex::base {

namespace fs = std::filesystem;

namespace {
// strerror_r comes in two forms: GNU's returns the text (in the buffer or a static one), the
// XSI one an error number with the text in the buffer.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* strerror_result(int failed, const char* buffer) {
  return failed == 0 ? buffer : "Unknown error";
}
}  // namespace

std::string os_error_text(int err) {
  char buffer[256] = {};
  return strerror_result(strerror_r(err, buffer, sizeof buffer), buffer);
}

std::string os_error(int err) {
  return os_error_text(err) + " (os error " + std::to_string(err) + ")";
}

std::string FileError::text() const {
  if (err != 0) return os_error(err);
  return std::string(kind) + ", not a regular file";
}

std::optional<FileError> not_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return FileError{EISDIR};
  if (S_ISFIFO(mode)) return FileError{0, "a FIFO"};
  if (S_ISCHR(mode)) return FileError{0, "a character device"};
  if (S_ISBLK(mode)) return FileError{0, "a block device"};
  if (S_ISSOCK(mode)) return FileError{0, "a socket"};
  return FileError{0, "a special file"};
}

std::expected<ReadableFile, FileError> ReadableFile::open(const fs::path& path) {
  // Refused by its metadata first, a device is not even opened (opening some has effects); the
  // descriptor's own metadata below is what counts.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    if (std::optional<FileError> bad = not_regular(st.st_mode)) return std::unexpected(*bad);
  // O_NONBLOCK: opening a FIFO that nobody writes would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(FileError{errno});
  ReadableFile file(fd, 0);
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError{errno});
  if (std::optional<FileError> bad = not_regular(st.st_mode)) return std::unexpected(*bad);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(FileError{errno});
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), offset_(other.offset_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    offset_ = other.offset_;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

int ReadableFile::release() {
  return std::exchange(fd_, -1);
}

std::expected<std::size_t, FileError> ReadableFile::read_some(void* buffer, std::size_t n) {
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining()));
  if (n == 0) return 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{errno});
    }
    offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::expected<std::string, FileError> ReadableFile::read_all() {
  std::string out;
  // The size is the file's word, not memory already in hand (a sparse file may claim a lot):
  // the text grows as it is read.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(remaining(), 64u << 20)));
  char buffer[65536];
  for (;;) {
    auto got = read_some(buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

std::expected<std::string, FileError> ReadableFile::read_range(std::uint64_t offset,
                                                               std::size_t n) const {
  std::string out;
  if (offset >= size_) return out;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{errno});
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

std::expected<std::string, FileError> read_regular_file(const fs::path& path) {
  auto file = ReadableFile::open(path);
  if (!file) return std::unexpected(file.error());
  return file->read_all();
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

namespace {

enum class WriterLock { Held, Unavailable, Lost };

/// Takes the writer's lock on a temporary just created at `path`. Lost: an opener sweeping the
/// folder locked the file before this writer did, and removes (or removed) the name; the writer
/// must take another. Unavailable: a file system without locks, where nobody sweeps either.
WriterLock lock_new_temporary(int fd, const fs::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? WriterLock::Lost : WriterLock::Unavailable;
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
    return WriterLock::Lost;
  return WriterLock::Held;
}

}  // namespace

std::expected<TempFile, int> TempFile::create(const fs::path& target, std::string_view prefix,
                                              std::string_view suffix) {
  const fs::path dir = target.parent_path();
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random()));
    std::string name(prefix);
    name += hex;
    name += suffix;
    fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(errno);
      continue;
    }
    if (lock_new_temporary(fd, path) == WriterLock::Lost) {
      ::close(fd);  // the sweeper that took it removes the name
      continue;
    }
    return TempFile(fd, std::move(path));
  }
  return std::unexpected(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile::~TempFile() {
  // The name goes while the lock is still held, so no sweeper meets a half-removed file.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void TempFile::discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

int TempFile::commit(const fs::path& target, Flush flush, std::string_view* step) {
  // The lock belongs to the open file description: a second descriptor keeps it from the close
  // (which reports late write errors) until the rename is done.
  const int keep = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  auto fail = [&](std::string_view what, int err) {
    if (step != nullptr) *step = what;
    ::unlink(path_.c_str());
    path_.clear();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (keep >= 0) ::close(keep);
    return err;
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) (void)::fchmod(fd_, st.st_mode & 07777);
  if (flush == Flush::Yes && ::fsync(fd_) != 0) return fail("flushing", errno);
  if (::close(std::exchange(fd_, -1)) != 0) return fail("closing", errno);
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail("renaming", errno);
  path_.clear();
  if (keep >= 0) ::close(keep);
  if (flush == Flush::Yes) sync_dir(target.parent_path());
  return 0;
}

int replace_file(const fs::path& target, std::string_view content, std::string_view prefix,
                 std::string_view suffix) {
  auto temp = TempFile::create(target, prefix, suffix);
  if (!temp) return temp.error();
  if (const int err = write_all(temp->fd(), content); err != 0) return err;
  return temp->commit(target);
}

namespace {

bool hex16(std::string_view digits) {
  return digits.size() == 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) && hex16(name.substr(prefix.size(), 16));
}

bool is_hidden_temp_name(std::string_view name, std::string_view tag) {
  return name.size() > 1 + tag.size() + 16 && name.front() == '.' &&
         hex16(name.substr(name.size() - 16)) &&
         name.substr(name.size() - 16 - tag.size(), tag.size()) == tag;
}

std::size_t remove_abandoned_temporaries(
    const fs::path& dir, const std::function<bool(std::string_view)>& is_temporary) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_temporary(path.filename().native())) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat locked {};
    struct stat named {};
    // Locked by nobody: its writer is gone. The name is checked again under the lock, in case the
    // writer renamed it into place (and let go) between the listing and the lock.
    if (::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        named.st_dev == locked.st_dev && named.st_ino == locked.st_ino &&
        ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace vornex::base
