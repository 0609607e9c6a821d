// The local-file store. Payloads are written to a temporary name in the root and renamed into
// place, so a crash never leaves a partial file under an id, and a put given up by its caller
// never places one; opening a root removes the temporaries of killed writers. File work runs on
// the blocking pool, except streamed reads of what the page cache already holds, which cannot
// wait.
#include "content/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/file.h"
#include "base/utf8.h"
#include "content/ids.h"
#include "content/kind.h"
#include "serde/debug_text.h"

namespace vornex::content {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "LocalFileContentStore: ";

using base::os_error;

VornexError file_error(std::string_view what, const fs::path& path, int err) {
  return VornexError::request(std::string(kPrefix) + std::string(what) + " '" + path.string() +
                              "': " + os_error(err));
}
VornexError file_error(std::string_view what, const fs::path& path, const base::FileError& err) {
  return VornexError::request(std::string(kPrefix) + std::string(what) + " '" + path.string() +
                              "': " + err.text());
}

/// Runs `f` on the blocking pool and returns what it gave.
template <typename F>
rt::awaitable<std::invoke_result_t<F&>> blocking(F f) {
  auto task = rt::spawn_blocking(std::move(f));
  auto joined = co_await task.join();
  if (!joined)
    throw std::runtime_error("blocking file job did not finish: " + joined.error().message());
  co_return std::move(*joined);
}

/// An open file descriptor, closed with its last holder (a blocking job may still be using it).
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
using SharedFd = std::shared_ptr<Fd>;

/// A temporary file beside the target (".<name>.tmp-<16 hex digits>"), shared with the blocking
/// jobs that write it; removed with its last holder unless committed, so a body that fails
/// part-way, or an operation dropped midway, leaves no file behind.
using SharedTemp = std::shared_ptr<base::TempFile>;

std::expected<SharedTemp, int> create_temp(const fs::path& target) {
  auto temp = base::TempFile::create(target, "." + target.filename().string() + ".tmp-", "");
  if (!temp) return std::unexpected(temp.error());
  return std::make_shared<base::TempFile>(std::move(*temp));
}

/// Whether a name in the root is a temporary of this store (".<name>.tmp-<16 hex digits>").
bool is_store_temp(std::string_view name) {
  return base::is_hidden_temp_name(name, ".tmp-");
}

/// Where one put's object stands, shared by the put and the blocking jobs that write it. The
/// put's task may be aborted (its caller cancelled it) while a job still runs: from then on the
/// temporary is never renamed into place, and an object placed just before is removed again, so
/// that a put either hands its handle back or leaves nothing.
class Placement {
 public:
  /// Records the temporary a job made, so that giving up removes its name at once; false when
  /// the put was already given up (the temporary is then dropped, which removes it).
  bool adopt(const SharedTemp& temp) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    temp_ = temp;
    return true;
  }

  /// Renames the temporary over `target` and gives the size written, unless the put was given
  /// up (ECANCELED). Payloads are not flushed to disk: they can be large, and the rename alone
  /// already keeps a partial file from an id.
  std::expected<std::uint64_t, int> place(base::TempFile& temp, const fs::path& target) {
    struct stat st {};
    if (::fstat(temp.fd(), &st) != 0) return std::unexpected(errno);
    std::lock_guard lock(mu_);
    temp_.reset();
    if (abandoned_) return std::unexpected(ECANCELED);
    if (const int err = temp.commit(target, base::Flush::No); err != 0) return std::unexpected(err);
    placed_ = target;
    return static_cast<std::uint64_t>(st.st_size);
  }

  /// The put is given up: nothing is placed from now on, and what it left goes.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    if (temp_) temp_->discard();
    temp_.reset();
    if (placed_) ::unlink(placed_->c_str());
    placed_.reset();
  }

 private:
  std::mutex mu_;
  bool abandoned_ = false;
  SharedTemp temp_;
  std::optional<fs::path> placed_;
};

/// Gives the placement up when the put ends without its handle: an error, or the task aborted.
struct AbandonUnlessKept {
  std::shared_ptr<Placement> placement = std::make_shared<Placement>();
  bool kept = false;
  AbandonUnlessKept() = default;
  AbandonUnlessKept(const AbandonUnlessKept&) = delete;
  ~AbandonUnlessKept() {
    if (!kept) placement->abandon();
  }
};

bool plain_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 32) return false;
  for (char c : ext) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

constexpr std::pair<std::string_view, std::string_view> kMimeExtensions[] = {
    {"image/png", "png"},         {"image/jpeg", "jpg"},       {"image/gif", "gif"},
    {"image/webp", "webp"},       {"image/svg+xml", "svg"},    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},         {"audio/wav", "wav"},        {"audio/x-wav", "wav"},
    {"audio/ogg", "ogg"},         {"audio/flac", "flac"},      {"video/mp4", "mp4"},
    {"video/webm", "webm"},       {"application/pdf", "pdf"},  {"application/zip", "zip"},
    {"application/json", "json"}, {"model/gltf+json", "gltf"}, {"model/gltf-binary", "glb"},
};

/// What one batch read of a file gave.
struct Batch {
  std::deque<Bytes> chunks;
  bool eof = false;
  int err = 0;
  bool would_block = false;  // a read that must not wait found nothing in memory
};

constexpr std::size_t kReadBatch = 64 * kLocalFileReadCapacity;

/// Reads up to kReadBatch bytes at the file's offset, and no more than `left` (what remains of
/// the size the file had when opened), and cuts them into chunks. With `nowait`, only what the
/// page cache holds is read (RWF_NOWAIT): the read never waits for the disk, so it may run on any
/// thread; `would_block` then tells that nothing could be read that way.
Batch read_batch(int fd, std::uint8_t* buffer, bool nowait, std::uint64_t left) {
  Batch b;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBatch, left));
  std::size_t filled = 0;
  if (want == 0) b.eof = true;
  while (filled < want) {
    iovec iov{buffer + filled, want - filled};
    ssize_t n = ::preadv2(fd, &iov, 1, -1, nowait ? RWF_NOWAIT : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (nowait && (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL)) {
        b.would_block = filled == 0;
        break;
      }
      b.err = errno;
      break;
    }
    if (n == 0) {
      b.eof = true;
      break;
    }
    filled += static_cast<std::size_t>(n);
    if (filled == left) b.eof = true;
  }
  for (std::size_t off = 0; off < filled; off += kLocalFileReadCapacity) {
    std::size_t len = std::min(kLocalFileReadCapacity, filled - off);
    b.chunks.emplace_back(buffer + off, buffer + off + len);
  }
  return b;
}

/// The stream of a file's content, at most 4096 bytes a chunk, read a batch at a time so that a
/// large file does not cost a thread hop per chunk. What the page cache holds is read by
/// `try_next`, wherever the stream is polled, without waiting; only a read that would wait for
/// the disk goes to the blocking pool.
class FileReadSource final : public ByteStream::Source {
 public:
  FileReadSource(SharedFd fd, std::uint64_t size, fs::path path)
      : fd_(std::move(fd)), left_(size), path_(std::move(path)) {}

  rt::awaitable<std::optional<ByteStream::Item>> next() override {
    if (std::optional<ByteStream::Item> item = try_next()) co_return item;
    if (!ended_) {
      // The job owns its buffer: the stream may be dropped while the job runs.
      auto job1 = [fd = fd_, left = left_]() {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadBatch]);
        return read_batch(fd->fd, buffer.get(), false, left);
      };
      take(co_await blocking(std::move(job1)));
      if (std::optional<ByteStream::Item> item = try_next()) co_return item;
    }
    co_return std::nullopt;
  }

  // The chunks of the last batch, then its error; else a batch the page cache holds.
  std::optional<ByteStream::Item> try_next() override {
    if (ready_.empty() && !ended_ && !error_) {
      if (!buffer_) buffer_.reset(new std::uint8_t[kReadBatch]);
      Batch batch = read_batch(fd_->fd, buffer_.get(), true, left_);
      if (!batch.would_block) take(std::move(batch));
    }
    if (!ready_.empty()) {
      Bytes chunk = std::move(ready_.front());
      ready_.pop_front();
      return ByteStream::Item(std::move(chunk));
    }
    if (error_) {
      VornexError e = std::move(*error_);
      error_.reset();
      return ByteStream::Item(std::unexpected(std::move(e)));
    }
    return std::nullopt;
  }

  bool read_when_asked() const override { return true; }

 private:
  void take(Batch batch) {
    for (const Bytes& chunk : batch.chunks) left_ -= chunk.size();
    ready_ = std::move(batch.chunks);
    if (batch.err != 0) {
      ended_ = true;
      error_ = VornexError::request(std::string(kPrefix) + "read error for '" + path_.string() +
                                    "': " + os_error(batch.err));
    } else if (batch.eof) {
      ended_ = true;
    }
  }

  SharedFd fd_;
  std::uint64_t left_;  // of the size the file had when opened: nothing beyond it is read
  fs::path path_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // for reads made where the stream is polled
  std::deque<Bytes> ready_;
  bool ended_ = false;
  std::optional<VornexError> error_;
};

}  // namespace

std::optional<std::string> local_file_extension(const std::optional<std::string>& mime,
                                                const std::optional<std::string>& display_name) {
  if (mime) {
    std::string lower = *mime;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto [type, ext] : kMimeExtensions)
      if (lower == type) return std::string(ext);
  }
  if (display_name)
    if (std::optional<std::string_view> ext = path_extension(*display_name);
        ext && plain_extension(*ext))
      return std::string(*ext);
  return std::nullopt;
}

std::pair<std::string, fs::path> local_file_new_entry(const fs::path& root,
                                                      const std::optional<std::string>& extension) {
  std::string id = new_content_id();
  std::string name = id;
  if (extension && !extension->empty()) name += "." + *extension;
  return {std::move(id), root / name};
}

Result<std::shared_ptr<LocalFileContentStore>> LocalFileContentStore::open(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root)) {
    std::string text = ec ? os_error(ec.value()) : os_error(ENOTDIR);
    return std::unexpected(VornexError::request(std::string(kPrefix) + "failed to create root '" +
                                                base::utf8::decode_lossy(root.string()) +
                                                "': " + text));
  }
  // Several processes may share a root (one file per object): only the temporaries whose
  // writer is gone are removed, never a live put's.
  base::remove_abandoned_temporaries(root, is_store_temp);
  return std::make_shared<LocalFileContentStore>(std::move(root));
}

std::string LocalFileContentStore::debug() const {
  std::lock_guard lock(mu_);
  return "LocalFileContentStore { root: " + serde::debug_quoted(root_.string()) +
         ", index: Mutex { data: {" + std::to_string(index_.size()) + " entries}, .. } }";
}

Result<fs::path> LocalFileContentStore::lookup(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end())
    return std::unexpected(internal_error(std::string(kPrefix) + "handle '" + id + "' not found"));
  return it->second.path;
}

void LocalFileContentStore::insert(const std::string& id, Entry entry) {
  std::lock_guard lock(mu_);
  index_.insert_or_assign(id, std::move(entry));
}

rt::awaitable<Result<ContentHandle>> LocalFileContentStore::put(ContentBody body,
                                                                ContentHint hint) {
  std::optional<std::string_view> mime_hint;
  if (hint.mime_type) mime_hint = *hint.mime_type;
  std::optional<std::string_view> name_hint;
  if (hint.display_name) name_hint = *hint.display_name;

  if (auto* bytes = std::get_if<body::Bytes>(&body)) {
    std::optional<Detection> detected;
    if (!hint.kind_hint || !hint.mime_type)
      detected = detect_content(bytes->data, mime_hint, name_hint);
    ContentKind kind = hint.kind_hint ? *hint.kind_hint : detected->kind;
    std::optional<std::string> mime = hint.mime_type ? hint.mime_type : detected->mime_type;
    auto [id, path] = local_file_new_entry(root_, local_file_extension(mime, hint.display_name));
    const std::uint64_t size = bytes->data.size();
    AbandonUnlessKept guard;
    auto job2 = [placement = guard.placement, path = path, data = std::move(bytes->data)]() -> int {
      std::expected<SharedTemp, int> temp = create_temp(path);
      if (!temp) return temp.error();
      if (!placement->adopt(*temp)) return ECANCELED;
      if (const int e = base::write_all((*temp)->fd(), data.data(), data.size()); e != 0) return e;
      std::expected<std::uint64_t, int> done = placement->place(**temp, path);
      return done ? 0 : done.error();
    };
    int err = co_await blocking(std::move(job2));
    if (err != 0) co_return std::unexpected(file_error("write failed for", path, err));
    insert(id, Entry{path, true});
    guard.kept = true;
    co_return ContentHandle{std::move(id), kind, std::move(mime), size, hint.display_name};
  }

  if (auto* local = std::get_if<body::LocalPath>(&body)) {
    fs::path path = local->path;
    struct Probe {
      Detection detected;
      std::optional<std::uint64_t> size;
    };
    auto job3 = [path]() {
      Probe p{detect_from_path(path.string()), std::nullopt};
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) p.size = static_cast<std::uint64_t>(st.st_size);
      return p;
    };
    Probe probe = co_await blocking(std::move(job3));
    std::optional<std::string> name = hint.display_name;
    if (!name) {
      std::string file = path.filename().string();
      if (!file.empty() && base::utf8::valid(file)) name = std::move(file);
    }
    ContentHandle handle{new_content_id(), hint.kind_hint.value_or(probe.detected.kind),
                         hint.mime_type ? hint.mime_type : probe.detected.mime_type,
                         probe.size ? probe.size : hint.byte_size, std::move(name)};
    insert(handle.id, Entry{std::move(path), false});
    co_return handle;
  }

  if (auto* stream = std::get_if<body::Stream>(&body)) {
    auto [id, path] =
        local_file_new_entry(root_, local_file_extension(hint.mime_type, hint.display_name));
    // The write jobs hold the temporary too and let go of it on their own thread a moment after
    // they answer: a put that ends without its handle (an error, or its task aborted) removes
    // the temporary's name itself, so that no file outlives it.
    AbandonUnlessKept guard;
    auto job4 = [placement = guard.placement, path = path]() -> std::expected<SharedTemp, int> {
      std::expected<SharedTemp, int> temp = create_temp(path);
      if (temp && !placement->adopt(*temp)) return std::unexpected(ECANCELED);
      return temp;
    };
    std::expected<SharedTemp, int> temp = co_await blocking(std::move(job4));
    if (!temp) co_return std::unexpected(file_error("failed to create", path, temp.error()));
    for (;;) {
      std::optional<ByteStream::Item> item = co_await stream->stream.next();
      if (!item) break;
      if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
      auto job5 = [file = *temp, chunk = std::move(**item)]() {
        return base::write_all(file->fd(), chunk.data(), chunk.size());
      };
      int err = co_await blocking(std::move(job5));
      if (err != 0) co_return std::unexpected(file_error("write failed for", path, err));
    }
    auto job6 = [placement = guard.placement, file = *temp, path = path]() {
      return placement->place(*file, path);
    };
    std::expected<std::uint64_t, int> size = co_await blocking(std::move(job6));
    if (!size) co_return std::unexpected(file_error("flush failed for", path, size.error()));
    insert(id, Entry{path, true});
    guard.kept = true;
    co_return ContentHandle{std::move(id), hint.kind_hint.value_or(ContentKind::Other),
                            hint.mime_type, *size, hint.display_name};
  }

  co_return std::unexpected(VornexError::unsupported(
      std::string(kPrefix) +
      "only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or a "
      "provider-file store for URL / ProviderFile references, or fetch the bytes first."));
}

rt::awaitable<Result<MediaSource>> LocalFileContentStore::resolve(ContentHandle handle) {
  Result<fs::path> path = lookup(handle.id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return llm::source::File{std::move(*path)};
}

rt::awaitable<Result<Bytes>> LocalFileContentStore::fetch_bytes(ContentHandle handle) {
  Result<fs::path> path = lookup(handle.id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto job7 = [p = *path]() -> std::expected<Bytes, base::FileError> {
    auto file = base::ReadableFile::open(p);
    if (!file) return std::unexpected(file.error());
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), 64u << 20)));
    std::uint8_t buffer[65536];
    for (;;) {
      auto n = file->read_some(buffer, sizeof buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.insert(out.end(), buffer, buffer + *n);
    }
  };
  std::expected<Bytes, base::FileError> read = co_await blocking(std::move(job7));
  if (!read) co_return std::unexpected(file_error("read failed for", *path, read.error()));
  co_return std::move(*read);
}

rt::awaitable<Result<ByteStream>> LocalFileContentStore::fetch_stream(ContentHandle handle) {
  Result<fs::path> path = lookup(handle.id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto job8 = [p = *path]() { return base::ReadableFile::open(p); };
  std::expected<base::ReadableFile, base::FileError> file = co_await blocking(std::move(job8));
  if (!file) co_return std::unexpected(file_error("failed to open", *path, file.error()));
  const std::uint64_t size = file->size();
  co_return ByteStream(
      std::make_unique<FileReadSource>(std::make_shared<Fd>(file->release()), size, *path));
}

rt::awaitable<Result<void>> LocalFileContentStore::remove(ContentHandle handle) {
  std::lock_guard lock(mu_);
  auto it = index_.find(handle.id);
  if (it == index_.end()) co_return Result<void>();
  // Only a file the store wrote under its root goes; a registered caller's file stays.
  if (it->second.owned) ::unlink(it->second.path.c_str());
  index_.erase(it);
  co_return Result<void>();
}

}  // namespace vornex::content
