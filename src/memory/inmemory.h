// The process-local backend: one map from id to entry behind an asynchronous reader-writer lock.
// The JSONL backend keeps the same map and answers its reads with the same code.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "memory/entry.h"
#include "runtime/rwlock.h"

namespace vornex::memory {

using EntryMap = std::unordered_map<std::string, StoredEntry>;
using SharedEntryMap = std::shared_ptr<rt::RwLock<EntryMap>>;

namespace detail {
std::vector<StoredEntry> list_entries(const EntryMap& map);
/// Entries whose k-th band equals the k-th query band at some position k, at most `limit`.
std::vector<StoredEntry> band_candidates(const EntryMap& map, const std::vector<std::string>& bands,
                                         std::uint64_t limit);
}  // namespace detail

class InMemoryBackend final : public MemoryBackend {
 public:
  InMemoryBackend() : map_(std::make_shared<rt::RwLock<EntryMap>>()) {}

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override;
  rt::awaitable<Result<std::uint64_t>> len() override;
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override;

 private:
  SharedEntryMap map_;
};

}  // namespace vornex::memory
