// Files of a model-hub repository at a revision, kept in a store laid out as the model cache
// lays out its files (root/repo_id/filename; other revisions than "main" under "@revision/").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/cache/model_cache.h"
#include "runtime/waiter.h"

namespace vornex::local {

/// The store's root: `cache_dir` when given, else the model cache's default root.
CacheResult<std::filesystem::path> hub_store_root(const std::optional<std::string>& cache_dir);

/// Where `filename` of `repo_id` at `revision` lives in the store under `root` (checked segment
/// by segment; an error for a name that could leave the root).
CacheResult<std::filesystem::path> hub_file_path(const std::filesystem::path& root,
                                                 std::string_view repo_id,
                                                 std::string_view revision,
                                                 std::string_view filename);

/// The path of `filename` of `repo_id` at `revision` when the store already holds it as a
/// regular file (links followed); never asks the hub.
std::optional<std::filesystem::path> stored_hub_file(const std::filesystem::path& root,
                                                     std::string_view repo_id,
                                                     std::string_view revision,
                                                     std::string_view filename);

/// The local path of `filename` of `repo_id` at `revision`: from the store, or fetched from the
/// hub into it first. The error is the cache's (its `hub_status` set when the hub answered that
/// it does not serve the file).
rt::awaitable<CacheResult<std::filesystem::path>> fetch_hub_file(
    std::filesystem::path root, std::string repo_id, std::string revision, std::string filename,
    std::shared_ptr<ProgressCallback> progress = nullptr);

/// A progress display on standard error, one line per file, at most a few updates a second.
std::shared_ptr<ProgressCallback> terminal_progress(std::string label);

}  // namespace vornex::local
