// JSONL file backend.
#include "memory/jsonl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace vornex::memory {

namespace {

using base::os_error;

constexpr std::string_view kTarget = "vornex_memory::backends::jsonl";

struct Loaded {
  std::string text;
  std::optional<std::string> error;  // the OS message of a read failure
  bool exists = true;
};

std::string read_error(const std::filesystem::path& path, const base::FileError& e) {
  return e.err != 0 ? e.text() : "\"" + path.string() + "\" is " + e.text();
}

// The whole store, read within the size it had when opened: a FIFO or a device is refused.
Loaded read_file(const std::filesystem::path& path) {
  Loaded out;
  auto text = base::read_regular_file(path);
  if (text) {
    out.text = std::move(*text);
  } else if (text.error().err == ENOENT) {
    out.exists = false;
  } else {
    out.error = read_error(path, text.error());
  }
  return out;
}

std::string serialise_all(const EntryMap& map, std::optional<std::string>& error) {
  std::string out;
  for (const auto& e : map.entries()) {
    auto line = entry_to_json(e);
    if (!line) {
      error = line.error().detail();
      return {};
    }
    out += *line;
    out += '\n';
  }
  return out;
}

// Writes `content` to a temporary file beside `path` ("<name>.<16 hex digits>.tmp"), flushes it
// to disk and renames it over `path`; a failure removes the temporary file and leaves `path` as it
// was.
std::optional<std::string> replace_file(const std::filesystem::path& path,
                                        const std::string& content) {
  const int err = base::replace_file(path, content, path.filename().string() + ".", ".tmp");
  if (err != 0) return os_error(err);
  return std::nullopt;
}

struct Appended {
  std::optional<std::string> error;
  bool torn = false;  // the failed line could not be cut off again: the file ends in part of it
};

// Appends one line. A write cut short (disk full, file-size limit, I/O error) is cut off again,
// so the file is as it was and the next line never lands on a torn one.
Appended append_line(const std::filesystem::path& path, const std::string& line) {
  Appended out;
  // O_NONBLOCK: a FIFO put at the path meanwhile fails instead of waiting for a reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    out.error = os_error(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = os_error(errno);
    ::close(fd);
    return out;
  }
  if (std::optional<base::FileError> bad = base::not_regular(st.st_mode)) {
    out.error = read_error(path, *bad);
    ::close(fd);
    return out;
  }
  int err = base::write_all(fd, line);
  if (err != 0) {
    if (::ftruncate(fd, st.st_size) != 0) out.torn = true;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) out.error = os_error(err);
  return out;
}

// The lock file beside the store: it is never renamed over (unlike the store itself), so its lock
// holds across rewrites, and it exists even before the store's first line.
std::filesystem::path lock_path(const std::filesystem::path& path) {
  return path.string() + ".lock";
}

struct Locked {
  int fd = -1;
  std::optional<std::string> error;
  bool no_directory = false;
  // No lock can be had (a read-only directory without a lock file, a file system without
  // locks). Such a directory cannot take the temporary file of a rewrite either, and appends
  // of two backends lose nothing: the store goes on unlocked.
  bool unavailable = false;
};

Locked take_lock(const std::filesystem::path& path) {
  Locked out;
  const auto lock = lock_path(path);
  out.fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A lock file this process may not write (or a read-only file system) still takes a lock.
  if (out.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    out.fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (out.fd < 0) {
    const int err = errno;
    std::error_code ec;
    const auto dir = lock.has_parent_path() ? lock.parent_path() : std::filesystem::path(".");
    if (err == ENOENT && !std::filesystem::is_directory(dir, ec)) {
      out.no_directory = true;
    } else if (err == ENOENT || err == EACCES || err == EPERM || err == EROFS) {
      out.unavailable = true;
    } else {
      out.error = os_error(err);
    }
    return out;
  }
  // flock locks belong to the open file description, so a second backend in this process is
  // refused too.
  if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK || (err != ENOLCK && err != EOPNOTSUPP)) {
      ::close(out.fd);
      out.fd = -1;
      out.error = err == EWOULDBLOCK
                      ? "JSONL file already open: \"" + path.string() + "\". Cannot acquire lock."
                      : os_error(err);
    }
    out.unavailable = out.fd >= 0;  // a file system without locks: go on unlocked
  }
  return out;
}

// Temporary files of an earlier rewrite that never finished ("<name>.<16 hex digits>.tmp", as
// replace_file names them) and whose writer is gone.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string stem = path.filename().string() + ".";
  base::remove_abandoned_temporaries(path.parent_path(), [&](std::string_view name) {
    return base::is_temp_name(name, stem, ".tmp");
  });
}

template <class F>
auto on_pool(F f) -> rt::awaitable<std::invoke_result_t<F&>> {
  auto task = rt::spawn_blocking(std::move(f));
  auto joined = co_await task.join();
  if (!joined) throw std::runtime_error("blocking file step was dropped");
  co_return std::move(*joined);
}

}  // namespace

JsonlBackend::FileState::~FileState() {
  if (lock_fd >= 0) ::close(lock_fd);
}

JsonlBackend::JsonlBackend(std::filesystem::path path, EntryMap map, bool needs_newline,
                           int lock_fd, bool locked)
    : EntryMapBackend(std::move(map)),
      path_(std::move(path)),
      file_(std::make_shared<rt::Mutex<FileState>>()) {
  auto state = file_->try_lock();  // free: nothing else has seen it yet
  (*state)->needs_newline = needs_newline;
  (*state)->lock_fd = lock_fd;
  (*state)->locked = locked;
}

namespace {

struct Opened {
  Locked lock;
  Loaded loaded;
};

Opened open_store(const std::filesystem::path& path) {
  Opened out;
  // A directory, a FIFO or a device is refused before any lock file is made beside it.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (std::optional<base::FileError> bad = base::not_regular(st.st_mode)) {
      out.loaded.error = read_error(path, *bad);
      return out;
    }
  }
  out.lock = take_lock(path);
  if (out.lock.error) return out;
  if (out.lock.fd >= 0) remove_stale_temporaries(path);
  out.loaded = read_file(path);
  return out;
}

void warn_skipped(std::size_t line_no, const std::string& error) {
  VX_EVENT(Warn, kTarget, "skipping invalid JSONL line",
           {{"line", std::to_string(line_no)}, {"error", error}});
}

}  // namespace

rt::awaitable<Result<std::shared_ptr<JsonlBackend>>> JsonlBackend::create(
    std::filesystem::path path) {
  // gcc 12 mishandles lambda temporaries inside co_await expressions: name them first.
  auto job = [path] { return open_store(path); };
  Opened opened = co_await on_pool(std::move(job));
  if (opened.lock.error) co_return std::unexpected(MemoryStoreError::io(*opened.lock.error));
  Loaded& loaded = opened.loaded;
  if (loaded.error) {
    if (opened.lock.fd >= 0) ::close(opened.lock.fd);
    co_return std::unexpected(MemoryStoreError::io(*loaded.error));
  }
  EntryMap map;
  std::string_view rest = loaded.text;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = base::trim_unicode_space(line);
    if (line.empty()) continue;
    // A damaged line (a torn append cut inside a character, say) costs only itself.
    if (!base::utf8::valid(line)) {
      warn_skipped(line_no, "stream did not contain valid UTF-8");
      continue;
    }
    auto entry = serde::from_json_text<StoredEntry>(line);
    if (!entry) {
      warn_skipped(line_no, entry.error().text());
      continue;
    }
    std::string key = entry->id;
    map.insert_or_assign(std::move(*entry));
  }
  VX_EVENT(Debug, kTarget, "JSONL backend initialized",
           {{"path", fmt::format("\"{}\"", path.string())}, {"count", std::to_string(map.size())}});
  const bool needs_newline = !loaded.text.empty() && loaded.text.back() != '\n';
  co_return std::make_shared<JsonlBackend>(std::move(path), std::move(map), needs_newline,
                                           opened.lock.fd,
                                           opened.lock.fd >= 0 || opened.lock.unavailable);
}

rt::awaitable<Result<void>> JsonlBackend::ensure_lock(FileState& file) {
  if (file.locked) co_return Result<void>{};
  // The directory was missing when the store opened; take the lock once it can be made.
  auto job = [path = path_] {
    Locked lock = take_lock(path);
    if (lock.fd >= 0) remove_stale_temporaries(path);
    return lock;
  };
  Locked lock = co_await on_pool(std::move(job));
  if (lock.error) co_return std::unexpected(MemoryStoreError::io(*lock.error));
  if (lock.no_directory) co_return Result<void>{};  // the file step reports the missing directory
  file.lock_fd = lock.fd;
  file.locked = lock.fd >= 0 || lock.unavailable;
  co_return Result<void>{};
}

rt::awaitable<Result<void>> JsonlBackend::rewrite(const EntryMap& map) {
  std::optional<std::string> error;
  std::string content = serialise_all(map, error);
  if (error) co_return std::unexpected(MemoryStoreError::serialization(*error));
  auto job = [path = path_, content = std::move(content)] { return replace_file(path, content); };
  auto failed = co_await on_pool(std::move(job));
  if (failed) co_return std::unexpected(MemoryStoreError::io(*failed));
  co_return Result<void>{};
}

rt::awaitable<Result<void>> JsonlBackend::put(StoredEntry entry) {
  auto file = co_await file_->lock();
  auto line = entry_to_json(entry);
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (auto r = co_await ensure_lock(*file); !r) co_return r;
  bool exists = false;
  std::optional<EntryMap> next;
  {
    auto map = co_await map_->read();
    exists = map->contains(entry.id);
    // After a torn append that could not be cut off, the whole file is written anew.
    if (exists || file->torn) {
      next = *map;
      next->insert_or_assign(entry);
    }
  }
  if (next) {
    if (auto r = co_await rewrite(*next); !r) co_return r;
    file->needs_newline = false;
    file->torn = false;
  } else {
    std::string text = (file->needs_newline ? "\n" : "") + *line + "\n";
    auto job = [path = path_, text = std::move(text)] { return append_line(path, text); };
    Appended appended = co_await on_pool(std::move(job));
    if (appended.error) {
      file->torn = appended.torn;
      co_return std::unexpected(MemoryStoreError::io(*appended.error));
    }
    file->needs_newline = false;
  }
  auto map = co_await map_->write();
  map->insert_or_assign(std::move(entry));
  co_return Result<void>{};
}

rt::awaitable<Result<bool>> JsonlBackend::remove(std::string id) {
  auto file = co_await file_->lock();
  std::optional<EntryMap> next;
  {
    auto map = co_await map_->read();
    if (!map->contains(id)) co_return false;
    next = *map;
    next->erase(id);
  }
  if (auto r = co_await ensure_lock(*file); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await rewrite(*next); !r) co_return std::unexpected(std::move(r.error()));
  file->needs_newline = false;
  file->torn = false;
  auto map = co_await map_->write();
  map->erase(id);
  co_return true;
}

}  // namespace vornex::memory
