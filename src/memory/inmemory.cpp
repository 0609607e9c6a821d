// In-memory backend.
#include "memory/inmemory.h"

namespace vornex::memory {

namespace detail {

std::vector<StoredEntry> list_entries(const EntryMap& map) {
  std::vector<StoredEntry> out;
  out.reserve(map.size());
  for (const auto& [id, entry] : map) out.push_back(entry);
  return out;
}

std::vector<StoredEntry> band_candidates(const EntryMap& map, const std::vector<std::string>& bands,
                                         std::uint64_t limit) {
  std::vector<StoredEntry> out;
  if (bands.empty()) return out;
  for (const auto& [id, entry] : map) {
    if (out.size() >= limit) break;
    const std::size_t n = std::min(entry.bands.size(), bands.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (entry.bands[k] == bands[k]) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

}  // namespace detail

rt::awaitable<Result<void>> InMemoryBackend::put(StoredEntry entry) {
  auto map = co_await map_->write();
  std::string key = entry.id;
  (*map).insert_or_assign(std::move(key), std::move(entry));
  co_return Result<void>{};
}

rt::awaitable<Result<std::optional<StoredEntry>>> InMemoryBackend::get(std::string id) {
  auto map = co_await map_->read();
  auto it = map->find(id);
  if (it == map->end()) co_return std::optional<StoredEntry>{};
  co_return std::optional<StoredEntry>(it->second);
}

rt::awaitable<Result<bool>> InMemoryBackend::remove(std::string id) {
  auto map = co_await map_->write();
  co_return map->erase(id) > 0;
}

rt::awaitable<Result<std::vector<StoredEntry>>> InMemoryBackend::list() {
  auto map = co_await map_->read();
  co_return detail::list_entries(*map);
}

rt::awaitable<Result<std::uint64_t>> InMemoryBackend::len() {
  auto map = co_await map_->read();
  co_return static_cast<std::uint64_t>(map->size());
}

rt::awaitable<Result<std::vector<StoredEntry>>> InMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  auto map = co_await map_->read();
  co_return detail::band_candidates(*map, bands, limit);
}

}  // namespace vornex::memory
