// A backend decorator that calls the wrapped backend again after exponentially growing pauses
// when it fails.
#pragma once

#include "core/retry_config.h"
#include "memory/entry.h"

namespace vornex::memory {

/// initial × 2^attempt, saturating, capped at max_delay_ms.
std::uint64_t retry_delay_ms(const core::RetryConfig& config, std::uint32_t attempt);

// Each operation wraps the matching call on the inner backend in a lambda and passes it to
// retrying, which repeats it until it succeeds or the retries run out. The lambdas capture `this`,
// so the decorator must outlive the awaitables it returns.
class RetryMemoryBackend final : public MemoryBackend {
 public:
  RetryMemoryBackend(MemoryBackendPtr inner, core::RetryConfig config)
      : inner_(std::move(inner)), config_(config) {}

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override;
  rt::awaitable<Result<std::uint64_t>> len() override;
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override;
  rt::awaitable<Result<std::vector<ScoredEntry>>> scan_best(ScanQuery query,
                                                            std::uint64_t limit) override;

  const MemoryBackendPtr& inner() const { return inner_; }
  const core::RetryConfig& config() const { return config_; }

 private:
  // Defined in the source file, which is enough because only the operations there instantiate it.
  template <class T, class Call>
  rt::awaitable<Result<T>> retrying(std::string_view op, Call call);

  // Must not be null: the operations dereference it without a check.
  MemoryBackendPtr inner_;
  // A copy, so later changes to the caller's configuration have no effect here.
  core::RetryConfig config_;
};

}  // namespace vornex::memory
