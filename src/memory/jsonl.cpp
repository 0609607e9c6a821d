// JSONL file backend.
#include "memory/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "runtime/log.h"
#include "runtime/runtime.h"
#include "serde/utf8.h"

namespace vornex::memory {

namespace {

constexpr std::string_view kTarget = "vornex_memory::backends::jsonl";

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

struct Loaded {
  std::string text;
  std::optional<std::string> error;  // the OS message of a read failure
  bool exists = true;
};

Loaded read_file(const std::filesystem::path& path) {
  Loaded out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.exists = false;
      return out;
    }
    out.error = os_error(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    out.error = os_error(S_ISDIR(st.st_mode) ? EISDIR : errno);
    ::close(fd);
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = os_error(errno);
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  if (c == 0xc2 && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) return len = 2, true;
  if (c == 0xe1 && at(i + 1) == 0x9a && at(i + 2) == 0x80) return len = 3, true;
  if (c == 0xe2 && at(i + 1) == 0x80 &&
      ((at(i + 2) >= 0x80 && at(i + 2) <= 0x8a) || at(i + 2) == 0xa8 || at(i + 2) == 0xa9 ||
       at(i + 2) == 0xaf))
    return len = 3, true;
  if (c == 0xe2 && at(i + 1) == 0x81 && at(i + 2) == 0x9f) return len = 3, true;
  if (c == 0xe3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return len = 3, true;
  return false;
}

std::string_view trim(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, len)) s.remove_prefix(len);
  // Trailing: scan from the front for the last non-space position.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    if (is_unicode_space(s, i, len)) {
      i += len;
    } else {
      i += 1;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
      end = i;
    }
  }
  return s.substr(0, end);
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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`; a failure removes the temporary file and leaves `path` as it was.
std::optional<std::string> replace_file(const std::filesystem::path& path,
                                        const std::string& content) {
  std::random_device rd;
  const auto tmp = path.string() + fmt::format(".{:08x}{:08x}.tmp", rd(), rd());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    (void)::fchmod(fd, st.st_mode & 07777);  // keep the file's mode
  int err = 0;
  if (!write_all(fd, content) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  // The rename itself becomes durable with the directory.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::optional<std::string> append_line(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  int err = 0;
  if (!write_all(fd, line)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err);
  return std::nullopt;
}

template <class F>
auto on_pool(F f) -> rt::awaitable<std::invoke_result_t<F&>> {
  auto task = rt::spawn_blocking(std::move(f));
  auto joined = co_await task.join();
  if (!joined) throw std::runtime_error("blocking file step was dropped");
  co_return std::move(*joined);
}

}  // namespace

JsonlBackend::JsonlBackend(std::filesystem::path path, EntryMap map, bool needs_newline)
    : EntryMapBackend(std::move(map)),
      path_(std::move(path)),
      file_(std::make_shared<rt::Mutex<FileState>>(FileState{needs_newline})) {}

rt::awaitable<Result<std::shared_ptr<JsonlBackend>>> JsonlBackend::create(
    std::filesystem::path path) {
  // gcc 12 mishandles lambda temporaries inside co_await expressions: name them first.
  auto job = [path] { return read_file(path); };
  Loaded loaded = co_await on_pool(std::move(job));
  if (loaded.error) co_return std::unexpected(MemoryStoreError::io(*loaded.error));
  if (!serde::valid_utf8(loaded.text))
    co_return std::unexpected(MemoryStoreError::io("stream did not contain valid UTF-8"));
  EntryMap map;
  std::string_view rest = loaded.text;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    ++line_no;
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty()) continue;
    auto entry = serde::from_json_text<StoredEntry>(line);
    if (!entry) {
      const log::Subscriber* s = log::current();
      if (s != nullptr && s->enabled(log::Level::Warn, kTarget))
        s->event(log::Level::Warn, kTarget, "skipping invalid JSONL line",
                 {{"line", std::to_string(line_no)}, {"error", entry.error().text()}});
      continue;
    }
    std::string key = entry->id;
    map.insert_or_assign(std::move(*entry));
  }
  {
    const log::Subscriber* s = log::current();
    if (s != nullptr && s->enabled(log::Level::Debug, kTarget))
      s->event(
          log::Level::Debug, kTarget, "JSONL backend initialized",
          {{"path", fmt::format("\"{}\"", path.string())}, {"count", std::to_string(map.size())}});
  }
  const bool needs_newline = !loaded.text.empty() && loaded.text.back() != '\n';
  co_return std::make_shared<JsonlBackend>(std::move(path), std::move(map), needs_newline);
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
  bool exists = false;
  std::optional<EntryMap> next;
  {
    auto map = co_await map_->read();
    exists = map->contains(entry.id);
    if (exists) {
      next = *map;
      next->insert_or_assign(entry);
    }
  }
  if (exists) {
    if (auto r = co_await rewrite(*next); !r) co_return r;
    file->needs_newline = false;
  } else {
    std::string text = (file->needs_newline ? "\n" : "") + *line + "\n";
    auto job = [path = path_, text = std::move(text)] { return append_line(path, text); };
    auto failed = co_await on_pool(std::move(job));
    if (failed) co_return std::unexpected(MemoryStoreError::io(*failed));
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
  if (auto r = co_await rewrite(*next); !r) co_return std::unexpected(std::move(r.error()));
  file->needs_newline = false;
  auto map = co_await map_->write();
  map->erase(id);
  co_return true;
}

}  // namespace vornex::memory
