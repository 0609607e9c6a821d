// The in-memory content store: records in a map, nothing on disk or the network.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "content/store.h"

namespace vornex::content {

class InMemoryContentStore final : public ContentStore {
 public:
  std::string debug() const override;
  rt::awaitable<Result<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::awaitable<Result<MediaSource>> resolve(ContentHandle handle) override;
  rt::awaitable<Result<Bytes>> fetch_bytes(ContentHandle handle) override;
  rt::awaitable<Result<ContentMetadata>> metadata(ContentHandle handle) override;
  rt::awaitable<Result<void>> remove(ContentHandle handle) override;

  /// Inline payloads are held whole; references are held as they came.
  using Stored = std::variant<Bytes, body::Url, body::LocalPath, body::ProviderFile>;
  struct Record {
    Stored stored;
    ContentKind kind = ContentKind::Other;
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> byte_size;
    std::optional<std::string> display_name;
  };

 private:
  Result<Record> find(const std::string& id, bool with_payload) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace vornex::content
