// The process-local backend: the entries behind an asynchronous reader-writer lock. The JSONL
// backend keeps the same map and answers its reads with the same code.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/entry.h"
#include "runtime/rwlock.h"

namespace vornex::memory {

/// Entries by id. They sit in one array (list order), beside an array of their decoded ELID
/// payloads, so that a search that scans everything reads 24 bytes per entry and copies only what
/// it returns; an index from (band position, band text) to entries answers band searches without
/// a scan.
class EntryMap {
 public:
  bool contains(const std::string& id) const { return slot_of_.contains(id); }
  const StoredEntry* find(const std::string& id) const;
  /// Stores the entry under its id, replacing an earlier one.
  void insert_or_assign(StoredEntry entry);
  /// Whether an entry was removed.
  bool erase(const std::string& id);
  std::size_t size() const { return entries_.size(); }
  /// Every entry, in list order.
  const std::vector<StoredEntry>& entries() const { return entries_; }

  /// Entries whose k-th band equals the k-th query band for some k, at most `limit`.
  std::vector<StoredEntry> band_candidates(const std::vector<std::string>& bands,
                                           std::uint64_t limit) const;
  /// The `limit` best entries by `query`, as `rank_entries` over `entries()` would give them.
  std::vector<ScoredEntry> scan_best(const ScanQuery& query, std::uint64_t limit) const;

 private:
  struct Code {
    std::array<std::uint64_t, 2> payload{};
    bool valid = false;
  };
  static std::string band_key(std::size_t position, const std::string& band);
  void index(std::uint32_t slot);
  void unindex(std::uint32_t slot);

  std::vector<StoredEntry> entries_;
  std::vector<Code> codes_;
  std::unordered_map<std::string, std::uint32_t> slot_of_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> bands_;
};

using SharedEntryMap = std::shared_ptr<rt::RwLock<EntryMap>>;

/// The reads of a backend that holds all its entries in a shared map: each takes the map's read
/// lock and never fails.
class EntryMapBackend : public MemoryBackend {
 public:
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override;
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override;
  rt::awaitable<Result<std::uint64_t>> len() override;
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override;
  rt::awaitable<Result<std::vector<ScoredEntry>>> scan_best(ScanQuery query,
                                                            std::uint64_t limit) override;

 protected:
  explicit EntryMapBackend(EntryMap map)
      : map_(std::make_shared<rt::RwLock<EntryMap>>(std::move(map))) {}

  SharedEntryMap map_;
};

class InMemoryBackend final : public EntryMapBackend {
 public:
  InMemoryBackend() : EntryMapBackend(EntryMap{}) {}

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;
};

}  // namespace vornex::memory
