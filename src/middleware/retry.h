// The retry policy (which failures to try again, how long to wait) and the retrying model decorators.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/retry_config.h"
#include "llm/model.h"
#include "runtime/time.h"

namespace vornex::middleware {

using core::RetryConfig;

/// The configuration of each scope that can set one, in rising priority; a per-call configuration is passed to
/// `resolve` instead of being stored. Present scopes hold shared, immutable copies.
struct RetryStack {
  std::shared_ptr<const RetryConfig> provider;
  std::shared_ptr<const RetryConfig> pipeline;
  std::shared_ptr<const RetryConfig> workflow;
  std::shared_ptr<const RetryConfig> step;

  /// The first present of `call`, step, workflow, pipeline, provider, whole (fields are never merged across
  /// scopes); the default configuration when none is present.
  RetryConfig resolve(const std::optional<RetryConfig>& call = std::nullopt) const;
};

/// Whether a failure is worth another attempt (also what moves a fallback on to its next model).
using llm::is_retryable;

/// The wait a server asked for: the retry-after of the rate-limit and provider-HTTP kinds, none otherwise.
inline std::optional<std::uint64_t> retry_after_of(const llm::VornexError& error) { return llm::retry_after_ms(error); }

/// `delay` lengthened by a fresh whole percentage from 0 to 25 of its whole milliseconds.
rt::Duration apply_jitter(rt::Duration delay);
/// The same with the percentage given (0 to 25), for callers that draw it themselves.
rt::Duration apply_jitter_percent(rt::Duration delay, std::uint32_t percent);

/// The wait after attempt `attempt` (from 0) failed: the server's delay when honoured and known, else the
/// exponential back-off; capped at `max_delay_ms`, then jittered when `jitter` is set.
rt::Duration retry_delay(const RetryConfig& config, std::uint32_t attempt, std::optional<std::uint64_t> retry_after_ms);

/// Waits `d` on the runtime clock; dropping the wait cancels it.
inline rt::awaitable<void> sleep(rt::Duration d) { return rt::sleep_for(d); }

/// A completion model that retries failed calls of the model it wraps. A stream is retried only until it is
/// opened: errors met while it is read reach the caller as they are.
class RetryCompletionModel final : public llm::CompletionModel {
 public:
  RetryCompletionModel(llm::CompletionModelPtr inner, RetryConfig config)
      : inner_(std::move(inner)), config_(config) {}

  const RetryConfig& config() const { return config_; }
  const llm::CompletionModelPtr& inner() const { return inner_; }

  std::string model_id() const override { return inner_->model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

 private:
  llm::CompletionModelPtr inner_;
  RetryConfig config_;
};

/// An embedding model that retries failed calls of the model it wraps.
class RetryEmbeddingModel final : public llm::EmbeddingModel {
 public:
  RetryEmbeddingModel(llm::EmbeddingModelPtr inner, RetryConfig config) : inner_(std::move(inner)), config_(config) {}

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override;

 private:
  llm::EmbeddingModelPtr inner_;
  RetryConfig config_;
};

}  // namespace vornex::middleware
