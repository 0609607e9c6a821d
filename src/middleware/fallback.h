// The fallback decorator: the first of several models that answers, moving on only after retryable failures.
#pragma once

#include <vector>

#include "llm/model.h"

namespace vornex::middleware {

/// Tries its models one after another. A retryable failure moves on to the next model (after an information
/// record); any other failure ends the call with that error; when every model failed, the last one's error is
/// returned. For a stream only the opening falls back.
class FallbackModel final : public llm::CompletionModel {
 public:
  /// `providers` must hold at least one model (callers check; an empty list fails every call).
  explicit FallbackModel(std::vector<llm::CompletionModelPtr> providers) : providers_(std::move(providers)) {}

  const std::vector<llm::CompletionModelPtr>& providers() const { return providers_; }

  /// The primary's id.
  std::string model_id() const override;
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

 private:
  std::vector<llm::CompletionModelPtr> providers_;
};

}  // namespace vornex::middleware
