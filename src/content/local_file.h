// The local-file content store: one file per stored payload directly under a root directory,
// and an in-memory index from handle ids to paths.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "content/store.h"

namespace vornex::content {

/// How many bytes one read of a streamed fetch returns at most.
inline constexpr std::size_t kLocalFileReadCapacity = 4096;

class LocalFileContentStore final : public ContentStore {
 public:
  /// Creates the root and its missing parents; an existing directory is fine.
  static Result<std::shared_ptr<LocalFileContentStore>> open(std::filesystem::path root);

  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<ByteStream>> fetch_stream(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  const std::filesystem::path& root() const { return root_; }

  explicit LocalFileContentStore(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  struct Entry {
    std::filesystem::path path;
    bool owned = false;  // written by the store under its root, so removed with the entry
  };
  Result<std::filesystem::path> lookup(const std::string& id) const;
  void insert(const std::string& id, Entry entry);

  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> index_;
};

/// The file extension for a payload: by MIME type, else the display name's own; none when
/// neither gives a plain one (letters, digits, "_", "-", "+").
std::optional<std::string> local_file_extension(const std::optional<std::string>& mime,
                                                const std::optional<std::string>& display_name);

/// A new handle id and its path under `root`: the id, with "." and the extension when one is
/// given and not empty.
std::pair<std::string, std::filesystem::path> local_file_new_entry(
    const std::filesystem::path& root, const std::optional<std::string>& extension);

}  // namespace vornex::content
