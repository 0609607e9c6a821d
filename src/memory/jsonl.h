// The JSONL file backend: the in-memory map, mirrored in one JSON Lines file. New ids are
// appended as one line; replacing or deleting an entry rewrites the file through a temporary
// file in the same directory that is flushed to disk and renamed over the original. One backend
// at a time, in any process, holds the store: an exclusive lock on "<path>.lock" beside it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "memory/inmemory.h"
#include "runtime/mutex.h"

namespace vornex::memory {

class JsonlBackend final : public EntryMapBackend {
 public:
  /// Takes the store's lock, removes temporary files left by a rewrite that never finished, and
  /// loads the file. Only a path that does not exist starts an empty store; any other failure
  /// to read it fails. Invalid lines (not JSON, not UTF-8) are skipped with a warning. A second
  /// backend on the same path, in this process or another, fails with an I/O error
  /// ("JSONL file already open: ...").
  static rt::awaitable<Result<std::shared_ptr<JsonlBackend>>> create(std::filesystem::path path);

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;

  const std::filesystem::path& path() const { return path_; }

  JsonlBackend(std::filesystem::path path, EntryMap map, bool needs_newline, int lock_fd,
               bool locked);

 private:
  struct FileState {
    FileState() = default;
    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    ~FileState();
    bool needs_newline = false;  // the loaded file's last line had no line end
    bool torn = false;           // a failed append left part of its line that could not be cut off
    bool locked = false;         // `lock_fd` holds the store's lock, or none can be had
    int lock_fd = -1;            // the lock file "<path>.lock", open for the backend's life
  };
  rt::awaitable<Result<void>> rewrite(const EntryMap& map);
  rt::awaitable<Result<void>> ensure_lock(FileState& file);

  std::filesystem::path path_;
  // Held around every change: the file step, then the map; so the map changes only after the
  // file step succeeded, and file writes never interleave.
  std::shared_ptr<rt::Mutex<FileState>> file_;
};

}  // namespace vornex::memory
