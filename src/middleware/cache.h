// The response cache: a completion decorator that answers a repeated request from process memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "llm/model.h"
#include "runtime/time.h"

namespace vornex::middleware {

/// Whether the cache is used: every value but `None` selects the same local cache, and none of them changes the
/// request that reaches the model.
enum class CacheStrategy : std::uint8_t { None = 0, ContentHash = 1, AnthropicEphemeral = 2, Auto = 3 };

/// "None", "ContentHash", "AnthropicEphemeral" or "Auto".
std::string_view cache_strategy_name(CacheStrategy strategy);

struct CacheConfig {
  CacheStrategy strategy = CacheStrategy::ContentHash;
  std::uint64_t ttl_seconds = 300;  // an entry's lifetime from its insertion; a read at exactly this age hits
  std::uint64_t max_entries = 1000;  // 0 behaves like 1
};

using llm::is_cache_hit;
using llm::kCacheHitKey;

/// The key of a request: every field that can change the answer, each with its tag and a presence mark, so two
/// requests share a key only when they are the same request for the same model. None when a part cannot be
/// written as JSON (such a request is not cached).
std::optional<std::string> cache_key(const llm::CompletionRequest& request, std::string_view model_id);

/// Caches the successful answers of `complete`; streams always pass through. Failures are never stored. An
/// entry keeps its full key and is compared on a hit; the oldest insertion gives way when the cache is full.
class CachedCompletionModel final : public llm::CompletionModel {
 public:
  CachedCompletionModel(CacheConfig config, llm::CompletionModelPtr inner)
      : inner_(std::move(inner)), config_(config) {}

  const CacheConfig& config() const { return config_; }
  /// Entries held now (expired ones included until replaced or evicted).
  std::size_t size() const;

  std::string model_id() const override { return inner_->model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override {
    return inner_->stream(std::move(request));
  }

 private:
  struct Entry {
    std::string key;
    llm::CompletionResponse response;
    rt::Instant inserted_at;
  };

  std::optional<llm::CompletionResponse> lookup(std::uint64_t digest, const std::string& key) const;
  void insert(std::uint64_t digest, std::string key, llm::CompletionResponse response);

  llm::CompletionModelPtr inner_;
  CacheConfig config_;
  mutable std::shared_mutex mu_;  // never held across a model call
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace vornex::middleware
