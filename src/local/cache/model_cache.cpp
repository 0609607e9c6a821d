// The model cache: root resolution, checked paths, and downloads serialised per destination.
#include "local/cache/model_cache.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "local/cache/hub_client.h"
#include "runtime/rt.h"

namespace vornex::local {

namespace fs = std::filesystem;

// Decides where model files live, checks the names that lead to them and fetches a file that is
// absent. `ModelCache::download` ties the parts together: it builds the checked path, takes that
// path's lock, looks for the file, creates the folder and hands the transfer to a `HubClient`. The
// table of locks is shared by all caches in the process, so two `ModelCache` objects over the same
// root still take turns. Errors travel as `ModelCacheError` values, whose kind selects the prefix
// users read.
ModelCacheError ModelCacheError::os(int errno_value) {
  return io(base::os_error(errno_value));
}

std::string ModelCacheError::display() const {
  switch (kind) {
    case Kind::Download:
      return "failed to download model: " + detail;
    case Kind::CacheDir:
      return "cache directory error: " + detail;
    case Kind::Io:
      return "IO error: " + detail;
    case Kind::Unsupported:
      return "model cache operation not supported on this target: " + detail;
  }
  return detail;
}

namespace {

// Unset, empty and non-UTF-8 values all look the same to callers: no value. A returned text is
// therefore never empty, which `cache_dir_resolve` relies on when it calls `front()`.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !base::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_dir() {
  if (auto home = env_text("HOME")) return home;
  // The strings that `entry` points to live in this buffer, so the directory is copied into a
  // string before returning.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // `getpwuid_r` returns 0 with a null `found` when the user has no entry, so both must be tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

/// Checks one name ("org/model", "sub/file.gguf") segment by segment and appends it to `path`.
std::optional<std::string> append_checked(fs::path& path, std::string_view name, const char* what) {
  // The result is inverted: a text means refusal, `nullopt` success. On refusal `path` may already
  // hold the earlier segments, so callers must discard it.
  if (name.empty()) return std::string(what) + " is empty";
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view segment =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    // An empty segment covers a leading, doubled or trailing slash: "/a", "a//b" and "a/" are all
    // refused.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos)
      return std::string(what) + " \"" + std::string(name) +
             "\" must be made of non-empty segments "
             "without \".\", \"..\", backslashes or NUL";
    path /= std::string(segment);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

/// One lock per destination path for the life of the process, so that concurrent downloads of a
/// file make one transfer.
std::shared_ptr<rt::Mutex<int>> download_lock(const fs::path& destination) {
  static std::mutex mu;
  // Allocated once and never freed, so threads still running at process exit do not meet a
  // destroyed map.
  static auto* locks = new std::unordered_map<std::string, std::shared_ptr<rt::Mutex<int>>>();
  // Guards only the table lookup; the returned lock is the one held during a transfer.
  std::lock_guard guard(mu);
  // Normalising makes "/c/./m" and "/c/m" share one lock.
  auto& slot = (*locks)[destination.lexically_normal().string()];
  if (!slot) slot = std::make_shared<rt::Mutex<int>>(0);
  return slot;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// The blocking step's outcome, or the I/O error of a job that never ran.
template <typename T>
rt::awaitable<CacheResult<T>> join_blocking(rt::Task<CacheResult<T>> task) {
  // Joining can fail apart from the job itself; that becomes an Io error, while the job's own
  // result passes through.
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(ModelCacheError::io("background task failed"));
  co_return std::move(*joined);
}

}  // namespace

CacheResult<fs::path> cache_dir_resolve() {
  // The override gets "models" only, without the "vornex" folder: "/data" gives "/data/models".
  if (auto dir = env_text("VORNEX_CACHE_DIR")) return fs::path(*dir) / "models";
  std::optional<fs::path> user_cache;
  // A relative XDG path is ignored and the home directory is tried instead.
  if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && xdg->front() == '/') {
    user_cache = fs::path(*xdg);
  } else if (auto home = home_dir()) {
    user_cache = fs::path(*home) / ".cache";
  }
  if (!user_cache)
    return std::unexpected(ModelCacheError::cache_dir(
        "could not determine home cache directory; set VORNEX_CACHE_DIR to override"));
  return *user_cache / "vornex" / "models";
}

CacheResult<fs::path> cache_file_path(const fs::path& root, std::string_view repo_id,
                                      std::string_view filename) {
  fs::path path = root;
  if (auto bad = append_checked(path, repo_id, "repository id"))
    return std::unexpected(ModelCacheError::download(std::move(*bad)));
  if (auto bad = append_checked(path, filename, "file name"))
    return std::unexpected(ModelCacheError::download(std::move(*bad)));
  return path;
}

CacheResult<ModelCache> ModelCache::open_default() {
  auto root = cache_dir_resolve();
  if (!root) return std::unexpected(std::move(root.error()));
  return ModelCache(std::move(*root));
}

bool ModelCache::is_cached(std::string_view repo_id, std::string_view filename) const {
  auto path = cache_file_path(root_, repo_id, filename);
  // A refused name counts as not cached, not as an error.
  return path && regular_file_at(*path);
}

rt::awaitable<CacheResult<fs::path>> ModelCache::download(
    std::string repo_id, std::string filename, std::shared_ptr<ProgressCallback> progress) const {
  auto checked = cache_file_path(root_, repo_id, filename);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  fs::path destination = std::move(*checked);

  std::shared_ptr<rt::Mutex<int>> lock = download_lock(destination);
  auto held = co_await lock->lock();
  // The look at the disk has to follow the lock: a caller that waited for another's transfer finds
  // the finished file here and returns without a second one, and without any progress calls.
  // `held` stays alive until the coroutine ends, so the lock covers everything below.
  if (regular_file_at(destination)) co_return destination;

  // The temporary file is created beside the destination, so the folder must exist before the
  // fetch.
  fs::path parent = destination.parent_path();
  auto make_op = join_blocking(rt::spawn_blocking([parent]() -> CacheResult<int> {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ModelCacheError::os(ec.value()));
    return 0;
  }));
  auto made = co_await std::move(make_op);
  if (!made) co_return std::unexpected(std::move(made.error()));

  // The environment is read for each transfer, so a bad time-out value surfaces only when a file
  // really has to be fetched.
  auto hub = HubClient::from_env();
  if (!hub) co_return std::unexpected(ModelCacheError::download(std::move(hub.error())));
  // The revision is fixed to "main". Both names are moved away here and must not be used below.
  auto fetch_op = hub->fetch(std::move(repo_id), std::string("main"), std::move(filename),
                             destination, std::move(progress));
  auto fetched = co_await std::move(fetch_op);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!regular_file_at(destination))
    co_return std::unexpected(ModelCacheError::io("download completed but cache path is missing: " +
                                                  destination.string()));
  co_return destination;
}

}  // namespace vornex::local
