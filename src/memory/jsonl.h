// The JSONL file backend: the in-memory map, mirrored in one JSON Lines file. New ids are
// appended as one line; replacing or deleting an entry rewrites the file through a temporary
// file in the same directory that is flushed to disk and renamed over the original.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "memory/inmemory.h"
#include "runtime/mutex.h"

namespace vornex::memory {

class JsonlBackend final : public EntryMapBackend {
 public:
  /// Loads the file. Only a path that does not exist starts an empty store; any other failure
  /// to read it fails. Invalid lines are skipped with a warning.
  static rt::awaitable<Result<std::shared_ptr<JsonlBackend>>> create(std::filesystem::path path);

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;

  const std::filesystem::path& path() const { return path_; }

  JsonlBackend(std::filesystem::path path, EntryMap map, bool needs_newline);

 private:
  struct FileState {
    bool needs_newline = false;  // the loaded file's last line had no line end
  };
  rt::awaitable<Result<void>> rewrite(const EntryMap& map);

  std::filesystem::path path_;
  // Held around every change: the file step, then the map; so the map changes only after the
  // file step succeeded, and file writes never interleave.
  std::shared_ptr<rt::Mutex<FileState>> file_;
};

}  // namespace vornex::memory
