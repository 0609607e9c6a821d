// Memory entries, the error of long-term memory and the storage interface every backend
// implements.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "memory/elid.h"
#include "runtime/waiter.h"
#include "serde/serde.h"

namespace vornex::memory {

/// One remembered text as a backend keeps it; its JSON form is the one persisted format.
struct StoredEntry {
  std::string id;
  std::string text;
  std::optional<std::string> elid;
  std::optional<std::string> simhash_hex;
  std::uint64_t text_simhash = 0;
  std::vector<std::string> bands;
  json::Value metadata;
  bool operator==(const StoredEntry&) const = default;
};

constexpr auto serde_schema(serde::tag_t<StoredEntry>) {
  return serde::record<StoredEntry>(
      "StoredEntry", serde::field("id", &StoredEntry::id), serde::field("text", &StoredEntry::text),
      serde::field("elid", &StoredEntry::elid).null_when_none(),
      serde::field("simhash_hex", &StoredEntry::simhash_hex).null_when_none(),
      serde::field("text_simhash", &StoredEntry::text_simhash),
      serde::field("bands", &StoredEntry::bands), serde::field("metadata", &StoredEntry::metadata));
}

/// One text to add; an empty id asks the store for a generated one.
struct MemoryEntry {
  std::string id;
  std::string text;
  json::Value metadata;
};

/// One search hit; score in [0, 1], higher is more similar.
struct MemoryResult {
  std::string id;
  std::string text;
  double score = 0.0;
  json::Value metadata;
};

class MemoryStoreError {
 public:
  enum class Kind : std::uint8_t {
    NoEmbedder,
    Elid,
    Embedding,
    NotFound,
    Serialization,
    Io,
    Backend
  };

  static MemoryStoreError no_embedder() { return {Kind::NoEmbedder, {}, std::nullopt}; }
  static MemoryStoreError elid(ElidError e) { return {Kind::Elid, {}, std::move(e)}; }
  static MemoryStoreError embedding(std::string m) {
    return {Kind::Embedding, std::move(m), std::nullopt};
  }
  static MemoryStoreError not_found(std::string m) {
    return {Kind::NotFound, std::move(m), std::nullopt};
  }
  static MemoryStoreError serialization(std::string m) {
    return {Kind::Serialization, std::move(m), std::nullopt};
  }
  /// From a JSON reader or writer failure: its message with the position when it has one.
  static MemoryStoreError serialization(const serde::Error& e) { return serialization(e.text()); }
  static MemoryStoreError io(std::string os_message) {
    return {Kind::Io, std::move(os_message), std::nullopt};
  }
  static MemoryStoreError backend(std::string m) {
    return {Kind::Backend, std::move(m), std::nullopt};
  }

  Kind kind() const { return kind_; }
  /// The payload's own text (the ELID error's message for Elid; empty for NoEmbedder).
  std::string detail() const { return elid_ ? elid_->message() : detail_; }
  const std::optional<ElidError>& elid_error() const { return elid_; }
  /// The display text, fixed per kind.
  std::string message() const;

 private:
  MemoryStoreError(Kind kind, std::string detail, std::optional<ElidError> elid)
      : kind_(kind), detail_(std::move(detail)), elid_(std::move(elid)) {}
  Kind kind_;
  std::string detail_;
  std::optional<ElidError> elid_;
};

template <class T>
using Result = std::expected<T, MemoryStoreError>;

/// Compact JSON text of an entry (keys in their fixed order, metadata members sorted).
Result<std::string> entry_to_json(const StoredEntry& entry);
/// Reads an entry from its JSON text (keys in any order, unknown keys ignored).
Result<StoredEntry> entry_from_json(std::string_view text);

/// What a full scan of a search ranks by (see `MemoryBackend::scan_best`).
struct ScanQuery {
  /// The query ELID's payload: an entry whose ELID has a payload scores 1 − Hamming / 128.
  std::optional<std::array<std::uint64_t, 2>> elid_payload;
  /// The score of an entry the rule above does not cover (it gives the same value where it does).
  std::function<double(const StoredEntry&)> score;
  /// Whether an entry takes part; null: every entry.
  std::function<bool(const StoredEntry&)> keep;
};

using ScoredEntry = std::pair<StoredEntry, double>;

/// The storage interface. Implementations are shared through handles and accept concurrent
/// calls; a missing id is an empty result, never an error.
class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;

  virtual rt::awaitable<Result<void>> put(StoredEntry entry) = 0;
  virtual rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) = 0;
  virtual rt::awaitable<Result<bool>> remove(std::string id) = 0;  // "delete"
  virtual rt::awaitable<Result<std::vector<StoredEntry>>> list() = 0;
  virtual rt::awaitable<Result<std::uint64_t>> len() = 0;
  virtual rt::awaitable<Result<bool>> is_empty();
  /// Candidates sharing a band with `bands`, at most `limit`, in the backend's own order.
  virtual rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(
      std::vector<std::string> bands, std::uint64_t limit) = 0;
  /// The `limit` best entries that `query.keep` accepts, best first, equal scores in `list`
  /// order: what a search does when no band matched. The default lists every entry and scores
  /// it; a backend that holds its entries in the process scores them where they are.
  virtual rt::awaitable<Result<std::vector<ScoredEntry>>> scan_best(ScanQuery query,
                                                                    std::uint64_t limit);
};

/// The `limit` best of `entries` by `query` (the default `scan_best` after its `list`).
std::vector<ScoredEntry> rank_entries(std::vector<StoredEntry> entries, const ScanQuery& query,
                                      std::uint64_t limit);

using MemoryBackendPtr = std::shared_ptr<MemoryBackend>;

}  // namespace vornex::memory
