// Usage recording: decorators that hand one usage record per successful call to an emitter.
#pragma once

#include <string>

#include "core/uuid.h"
#include "llm/model.h"
#include "llm/usage_event.h"
#include "runtime/time.h"

namespace vornex::middleware {

/// Passes every call through unchanged and, after each successful one, emits a usage record with the
/// decorator's provider label and run id, the inner model's id, the response's usage and cost, and the
/// latency. Failed calls and answers served from a cache emit nothing. A stream emits its record when it ends
/// (or is dropped after at least one chunk); one that fails before its first chunk emits none.
class UsageRecordingCompletionModel final : public llm::CompletionModel {
 public:
  UsageRecordingCompletionModel(llm::CompletionModelPtr inner, llm::UsageEmitterPtr emitter,
                                std::string provider_label, core::Uuid run_id)
      : provider_label_(std::move(provider_label)),
        inner_(std::move(inner)),
        emitter_(std::move(emitter)),
        run_id_(run_id) {}

  const core::Uuid& run_id() const { return run_id_; }

  std::string model_id() const override { return inner_->model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

 private:
  std::string provider_label_;
  llm::CompletionModelPtr inner_;
  llm::UsageEmitterPtr emitter_;
  core::Uuid run_id_;
};

class UsageRecordingEmbeddingModel final : public llm::EmbeddingModel {
 public:
  UsageRecordingEmbeddingModel(llm::EmbeddingModelPtr inner, llm::UsageEmitterPtr emitter,
                               std::string provider_label, core::Uuid run_id)
      : provider_label_(std::move(provider_label)),
        inner_(std::move(inner)),
        emitter_(std::move(emitter)),
        run_id_(run_id) {}

  const core::Uuid& run_id() const { return run_id_; }

  std::string model_id() const override { return inner_->model_id(); }
  std::size_t dimensions() const override { return inner_->dimensions(); }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override;

 private:
  std::string provider_label_;
  llm::EmbeddingModelPtr inner_;
  llm::UsageEmitterPtr emitter_;
  core::Uuid run_id_;
};

using llm::elapsed_ms;

}  // namespace vornex::middleware
