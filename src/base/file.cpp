// Durable file replacement: write a temporary, flush it, keep the mode, rename, flush the folder.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace vornex::base {

namespace fs = std::filesystem;

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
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
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

int TempFile::commit(const fs::path& target, Flush flush, std::string_view* step) {
  auto fail = [&](std::string_view what, int err) {
    if (step != nullptr) *step = what;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    path_.clear();
    return err;
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) (void)::fchmod(fd_, st.st_mode & 07777);
  if (flush == Flush::Yes && ::fsync(fd_) != 0) return fail("flushing", errno);
  if (::close(std::exchange(fd_, -1)) != 0) return fail("closing", errno);
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail("renaming", errno);
  path_.clear();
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

}  // namespace vornex::base
