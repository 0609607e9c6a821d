// Files of a model-hub repository at a revision, kept in a store laid out as the model cache
// lays out its files (root/repo_id/filename; other revisions than "main" under "@revision/").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local/cache/model_cache.h"
#include "runtime/waiter.h"

namespace vornex::local {

/// The store's root: `cache_dir` when given, else the model cache's default root.
CacheResult<std::filesystem::path> hub_store_root(const std::optional<std::string>& cache_dir);

/// The local path of `filename` of `repo_id` at `revision`: from the store, or fetched from the
/// hub into it first. The error text is the cache's display text.
rt::awaitable<std::expected<std::filesystem::path, std::string>> fetch_hub_file(
    std::filesystem::path root, std::string repo_id, std::string revision, std::string filename,
    std::shared_ptr<ProgressCallback> progress = nullptr);

/// A progress display on standard error, one line per file, at most a few updates a second.
std::shared_ptr<ProgressCallback> terminal_progress(std::string label);

}  // namespace vornex::local
