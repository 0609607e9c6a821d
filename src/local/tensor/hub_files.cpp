// Fetching hub files into a store, and the terminal progress display.
#include "local/tensor/hub_files.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "local/cache/hub_client.h"

namespace vornex::local {

// Maps a repository, revision and file name to a path in a local store, and gets files from the
// hub into it. The lookup and the fetch of other revisions both build their path with
// hub_file_path, so what one writes the other finds, given the same root and names. "main" is
// handed whole to ModelCache, while another revision is checked, given its directory and fetched
// here through HubClient. Failures travel back as values, and progress goes to an optional
// callback such as the terminal one at the end.
CacheResult<std::filesystem::path> hub_store_root(const std::optional<std::string>& cache_dir) {
  if (cache_dir) return std::filesystem::path(*cache_dir);
  return cache_dir_resolve();
}

CacheResult<std::filesystem::path> hub_file_path(const std::filesystem::path& root,
                                                 std::string_view repo_id,
                                                 std::string_view revision,
                                                 std::string_view filename) {
  if (revision == "main") return cache_file_path(root, repo_id, filename);
  // Another revision: its files beside the main ones, under "@<revision>/", every segment checked.
  return cache_file_path(root, repo_id, "@" + std::string(revision) + "/" + std::string(filename));
}

std::optional<std::filesystem::path> stored_hub_file(const std::filesystem::path& root,
                                                     std::string_view repo_id,
                                                     std::string_view revision,
                                                     std::string_view filename) {
  auto path = hub_file_path(root, repo_id, revision, filename);
  std::error_code ec;
  // A refused name, a missing file and a failed status query all give nullopt; the error_code
  // overload keeps the query from throwing.
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  return std::move(*path);
}

rt::awaitable<CacheResult<std::filesystem::path>> fetch_hub_file(
    std::filesystem::path root, std::string repo_id, std::string revision, std::string filename,
    std::shared_ptr<ProgressCallback> progress) {
  const ModelCache cache = ModelCache::with_dir(root);
  if (revision == "main") {
    auto op = cache.download(std::move(repo_id), std::move(filename), std::move(progress));
    co_return co_await std::move(op);
  }
  auto path = hub_file_path(root, repo_id, revision, filename);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::error_code ec;
  if (std::filesystem::is_regular_file(*path, ec)) co_return std::move(*path);
  std::filesystem::create_directories(path->parent_path(), ec);
  // The code is tested, not the return value, because create_directories returns false when the
  // directory already exists.
  if (ec) co_return std::unexpected(ModelCacheError::os(ec.value()));
  auto hub = HubClient::from_env();
  if (!hub) co_return std::unexpected(ModelCacheError::download(std::move(hub.error())));
  auto op = hub->fetch(std::move(repo_id), std::move(revision), std::move(filename), *path,
                       std::move(progress));
  auto fetched = co_await std::move(op);
  // Passed on unchanged: CandleLlmProvider::load_engine reads hub_status from it to decide whether
  // to try the next candidate name.
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(*path);
}

namespace {

class TerminalProgress : public ProgressCallback {
 public:
  explicit TerminalProgress(std::string label) : label_(std::move(label)) {}
  ~TerminalProgress() override {
    // Updates carry no newline, so the line is ended here, and only if one was printed.
    if (shown_) std::fprintf(stderr, "\n");
  }
  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool done = total && downloaded >= *total;
    // Calls at 0, 50 and 210 ms print the first and third; one that reaches the total prints
    // regardless of the interval. With an unknown total, the last count may go unshown.
    if (shown_ && !done && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    if (total) {
      std::fprintf(stderr, "\r%s: %llu / %llu bytes", label_.c_str(),
                   static_cast<unsigned long long>(downloaded),
                   static_cast<unsigned long long>(*total));
    } else {
      std::fprintf(stderr, "\r%s: %llu bytes", label_.c_str(),
                   static_cast<unsigned long long>(downloaded));
    }
  }

 private:
  std::string label_;
  std::mutex mu_;
  // Not compared until shown_ is true, so its initial value never delays the first update.
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

}  // namespace

std::shared_ptr<ProgressCallback> terminal_progress(std::string label) {
  return std::make_shared<TerminalProgress>(std::move(label));
}

}  // namespace vornex::local
