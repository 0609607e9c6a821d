// Memory entries and errors.
#include "memory/entry.h"

#include <algorithm>

namespace vornex::memory {

// Elid goes through detail() because its own detail_ is left empty and the text sits in elid_.
std::string MemoryStoreError::message() const {
  switch (kind_) {
    case Kind::NoEmbedder:
      return "no embedding model configured \u2014 use Memory::new() instead of Memory::local()";
    case Kind::Elid:
      return "ELID error: " + detail();
    case Kind::Embedding:
      return "embedding model error: " + detail_;
    case Kind::NotFound:
      return "entry not found: " + detail_;
    case Kind::Serialization:
      return "serialization error: " + detail_;
    case Kind::Io:
      return "I/O error: " + detail_;
    case Kind::Backend:
      return "backend error: " + detail_;
  }
  // Reached only when kind_ holds none of the listed values.
  return detail_;
}

Result<std::string> entry_to_json(const StoredEntry& entry) {
  auto text = serde::to_json_text(entry);
  if (!text) return std::unexpected(MemoryStoreError::serialization(text.error()));
  return std::move(*text);
}

Result<StoredEntry> entry_from_json(std::string_view text) {
  auto entry = serde::from_json_text<StoredEntry>(text);
  if (!entry) return std::unexpected(MemoryStoreError::serialization(entry.error()));
  return std::move(*entry);
}

// Built on len(), so a failed count comes back as an error and not as an empty store.
rt::awaitable<Result<bool>> MemoryBackend::is_empty() {
  auto n = co_await len();
  if (!n) co_return std::unexpected(std::move(n.error()));
  co_return *n == 0;
}

// Scores through query.score alone and does not read elid_payload, so score must be set: calling
// an empty std::function throws.
std::vector<ScoredEntry> rank_entries(std::vector<StoredEntry> entries, const ScanQuery& query,
                                      std::uint64_t limit) {
  std::vector<ScoredEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (query.keep && !query.keep(e)) continue;
    // The score is taken first because the next line moves the entry away.
    const double score = query.score(e);
    out.emplace_back(std::move(e), score);
  }
  // Stability keeps equal scores in input order: 0.5, 0.9, 0.5 with limit 2 gives 0.9, then the
  // first 0.5. A NaN score would break the ordering the sort needs.
  std::stable_sort(out.begin(), out.end(),
                   [](const ScoredEntry& a, const ScoredEntry& b) { return a.second > b.second; });
  // The cast cannot lose bits, as limit is below out.size() here.
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// The query is taken by value so that it lives in the coroutine frame across the wait for list().
rt::awaitable<Result<std::vector<ScoredEntry>>> MemoryBackend::scan_best(ScanQuery query,
                                                                         std::uint64_t limit) {
  auto all = co_await list();
  if (!all) co_return std::unexpected(std::move(all.error()));
  co_return rank_entries(std::move(*all), query, limit);
}

}  // namespace vornex::memory
