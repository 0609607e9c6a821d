// The memory store: adds texts with their similarity codes to a backend and finds them again by
// embedding similarity or by text SimHash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.h"
#include "memory/entry.h"

namespace vornex::memory {

inline constexpr std::uint64_t kElidSeed = 0x454c494453494d48ULL;
inline constexpr std::uint64_t kSimhashSeed = 0x454c494453494d48ULL;
inline constexpr std::uint8_t kBandCount = 4;

struct EmbeddingCodes {
  std::string elid;
  std::string simhash_hex;
  std::vector<std::string> bands;
};

/// ELID (Mini128), 128-bit SimHash of the raw vector and its band texts.
ElidResult<EmbeddingCodes> encode_embedding_codes(const Mini128& config, std::uint64_t simhash_seed,
                                                  std::uint8_t band_count,
                                                  std::span<const float> vector);
unsigned __int128 embedding_simhash(std::span<const float> vector, std::uint64_t seed);
/// 1 − Hamming distance / 128; every character must be 0-9 or a-v.
Result<double> elid_similarity(std::string_view a, std::string_view b);
/// Whether `metadata` contains `filter`: objects as supersets at every depth, anything else by
/// plain equality (integers and floats never equal).
bool metadata_matches(const json::Value& metadata, const json::Value& filter);
/// Reads an optional "+", then 1..32 significant hex digits of either case.
std::optional<unsigned __int128> parse_hex128(std::string_view text);
std::string hex128(unsigned __int128 v);

class Memory {
 public:
  static std::shared_ptr<Memory> create(llm::EmbeddingModelPtr embedder, MemoryBackendPtr backend);
  /// Without an embedding model: semantic search fails, everything else works.
  static std::shared_ptr<Memory> local(MemoryBackendPtr backend);

  rt::awaitable<Result<std::vector<std::string>>> add(std::vector<MemoryEntry> entries);
  rt::awaitable<Result<std::vector<MemoryResult>>> search(std::string query, std::uint64_t limit,
                                                          std::optional<json::Value> filter);
  rt::awaitable<Result<std::vector<MemoryResult>>> search_local(std::string query,
                                                                std::uint64_t limit,
                                                                std::optional<json::Value> filter);
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id);
  rt::awaitable<Result<bool>> remove(std::string id);
  rt::awaitable<Result<std::uint64_t>> len();

  const MemoryBackendPtr& backend() const { return backend_; }
  const llm::EmbeddingModelPtr& embedder() const { return embedder_; }

  Memory(llm::EmbeddingModelPtr embedder, MemoryBackendPtr backend)
      : embedder_(std::move(embedder)), backend_(std::move(backend)) {}

 private:
  rt::awaitable<Result<std::vector<std::string>>> add_body(std::vector<MemoryEntry> entries);
  rt::awaitable<Result<std::vector<MemoryResult>>> search_body(std::string query,
                                                               std::uint64_t limit,
                                                               std::optional<json::Value> filter);
  rt::awaitable<Result<std::vector<MemoryResult>>> search_local_body(
      std::string query, std::uint64_t limit, std::optional<json::Value> filter);

  const Mini128 config_{kElidSeed};
  llm::EmbeddingModelPtr embedder_;
  MemoryBackendPtr backend_;
};

}  // namespace vornex::memory
