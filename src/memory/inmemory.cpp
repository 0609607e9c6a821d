// In-memory backend.
#include "memory/inmemory.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

namespace vornex::memory {

// Keeps entries in a dense array with a parallel array of decoded codes, and finds them through
// two hash maps, one from id to slot and one from band key to slots. The slot number ties the four
// together, so each change to an entry updates them in step. A band key is the position as one
// byte followed by the band text, so equal text at positions 0 and 1 gives different keys. The
// backend coroutines take the shared map's read or write lock, call one map method and copy the
// answer out before the lock goes.
std::string EntryMap::band_key(std::size_t position, const std::string& band) {
  std::string key;
  key.reserve(band.size() + 1);
  key += static_cast<char>(position);
  key += band;
  return key;
}

const StoredEntry* EntryMap::find(const std::string& id) const {
  auto it = slot_of_.find(id);
  // The pointer leads into the array, so it holds only until the next insert or erase.
  return it == slot_of_.end() ? nullptr : &entries_[it->second];
}

// Reads the bands from the array, so the entry must already sit in its slot.
void EntryMap::index(std::uint32_t slot) {
  const auto& bands = entries_[slot].bands;
  for (std::size_t k = 0; k < bands.size(); ++k) bands_[band_key(k, bands[k])].push_back(slot);
}

// Must run while the slot still holds the bands it was indexed under, because the keys are rebuilt
// from them.
void EntryMap::unindex(std::uint32_t slot) {
  const auto& bands = entries_[slot].bands;
  for (std::size_t k = 0; k < bands.size(); ++k) {
    auto it = bands_.find(band_key(k, bands[k]));
    if (it == bands_.end()) continue;
    auto& slots = it->second;
    if (auto at = std::find(slots.begin(), slots.end(), slot); at != slots.end()) slots.erase(at);
    // Dropping empty lists keeps the index free of keys that no entry uses.
    if (slots.empty()) bands_.erase(it);
  }
}

void EntryMap::insert_or_assign(StoredEntry entry) {
  // Stays invalid when there is no ELID or no payload comes out of it; scan_best then scores the
  // entry through the query's own function.
  Code code;
  if (entry.elid) {
    if (auto p = mini128_payload(*entry.elid)) code = Code{*p, true};
  }
  if (auto it = slot_of_.find(entry.id); it != slot_of_.end()) {
    const std::uint32_t slot = it->second;
    unindex(slot);
    entries_[slot] = std::move(entry);
    codes_[slot] = code;
    index(slot);
    return;
  }
  const auto slot = static_cast<std::uint32_t>(entries_.size());
  // The id is copied here, before the entry is moved into the array.
  slot_of_.emplace(entry.id, slot);
  entries_.push_back(std::move(entry));
  codes_.push_back(code);
  index(slot);
}

bool EntryMap::erase(const std::string& id) {
  auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return false;
  const std::uint32_t slot = it->second;
  const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
  unindex(slot);
  slot_of_.erase(it);
  // Erasing b from a, b, c, d gives a, d, c: no other entry changes slot, but list order does.
  if (slot != last) {
    // The last entry moves into the hole.
    unindex(last);
    entries_[slot] = std::move(entries_[last]);
    codes_[slot] = codes_[last];
    slot_of_[entries_[slot].id] = slot;
    index(slot);
  }
  entries_.pop_back();
  codes_.pop_back();
  return true;
}

std::vector<StoredEntry> EntryMap::band_candidates(const std::vector<std::string>& bands,
                                                   std::uint64_t limit) const {
  std::vector<StoredEntry> out;
  std::vector<std::uint32_t> seen;
  for (std::size_t k = 0; k < bands.size() && out.size() < limit; ++k) {
    auto it = bands_.find(band_key(k, bands[k]));
    if (it == bands_.end()) continue;
    for (std::uint32_t slot : it->second) {
      if (out.size() >= limit) break;
      // An entry that matches in several bands is returned once, at its first match.
      if (std::find(seen.begin(), seen.end(), slot) != seen.end()) continue;
      seen.push_back(slot);
      out.push_back(entries_[slot]);
    }
  }
  return out;
}

std::vector<ScoredEntry> EntryMap::scan_best(const ScanQuery& query, std::uint64_t limit) const {
  struct Ranked {
    double score;
    std::uint32_t slot;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(entries_.size());
  for (std::uint32_t slot = 0; slot < entries_.size(); ++slot) {
    const StoredEntry& e = entries_[slot];
    if (query.keep && !query.keep(e)) continue;
    const Code& c = codes_[slot];
    double score;
    if (c.valid && query.elid_payload) {
      const int d = std::popcount(c.payload[0] ^ (*query.elid_payload)[0]) +
                    std::popcount(c.payload[1] ^ (*query.elid_payload)[1]);
      // Share of equal bits among 128: 32 differing bits give 0.75.
      score = 1.0 - static_cast<double>(d) / 128.0;
    } else {
      score = query.score(e);
    }
    ranked.push_back({score, slot});
  }
  // Best first; equal scores in list (slot) order, as a stable sort of the list would give.
  auto better = [](const Ranked& a, const Ranked& b) {
    return a.score > b.score || (a.score == b.score && a.slot < b.slot);
  };
  // Capped at the number of ranked entries, so the sort's middle never passes the end.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    better);
  std::vector<ScoredEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(entries_[ranked[i].slot], ranked[i].score);
  return out;
}

// An unknown id is a success holding an empty optional, not an error.
rt::awaitable<Result<std::optional<StoredEntry>>> EntryMapBackend::get(std::string id) {
  auto map = co_await map_->read();
  const StoredEntry* e = map->find(id);
  if (e == nullptr) co_return std::optional<StoredEntry>{};
  co_return std::optional<StoredEntry>(*e);
}

rt::awaitable<Result<std::vector<StoredEntry>>> EntryMapBackend::list() {
  auto map = co_await map_->read();
  co_return map->entries();
}

rt::awaitable<Result<std::uint64_t>> EntryMapBackend::len() {
  auto map = co_await map_->read();
  co_return static_cast<std::uint64_t>(map->size());
}

rt::awaitable<Result<std::vector<StoredEntry>>> EntryMapBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  auto map = co_await map_->read();
  co_return map->band_candidates(bands, limit);
}

rt::awaitable<Result<std::vector<ScoredEntry>>> EntryMapBackend::scan_best(ScanQuery query,
                                                                           std::uint64_t limit) {
  auto map = co_await map_->read();
  co_return map->scan_best(query, limit);
}

rt::awaitable<Result<void>> InMemoryBackend::put(StoredEntry entry) {
  auto map = co_await map_->write();
  map->insert_or_assign(std::move(entry));
  co_return Result<void>{};
}

rt::awaitable<Result<bool>> InMemoryBackend::remove(std::string id) {
  auto map = co_await map_->write();
  co_return map->erase(id);
}

}  // namespace vornex::memory
