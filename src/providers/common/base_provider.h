// A completion model behind a set of completion defaults: every call passes through the defaults
// before it reaches the wrapped model.
#pragma once

#include <memory>
#include <utility>

#include "http/client.h"
#include "llm/model.h"

namespace vornex::providers {

/// What changes a request before a provider sees it (system prompt, default tools, response
/// format, request hooks). `method` is what hooks are told: "complete" for streams too.
class CompletionDefaults {
 public:
  virtual ~CompletionDefaults() = default;
  virtual rt::awaitable<llm::Result<void>> apply(llm::CompletionRequest& request,
                                                 std::string_view method) const = 0;
};

/// Applies the defaults once per call, then hands the adjusted request to the wrapped model and
/// returns its answer, stream or error unchanged. A failure of the defaults is returned as it is
/// and the wrapped model is not called.
class BaseProvider final : public llm::CompletionModel {
 public:
  BaseProvider(std::shared_ptr<const CompletionDefaults> defaults, llm::CompletionModelPtr inner)
      : defaults_(std::move(defaults)), inner_(std::move(inner)) {}

  std::string model_id() const override { return inner_->model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override { return inner_->retry_config(); }
  http::SharedHttpClient http_client() const override { return inner_->http_client(); }

  const llm::CompletionModelPtr& inner() const { return inner_; }

 private:
  std::shared_ptr<const CompletionDefaults> defaults_;
  llm::CompletionModelPtr inner_;
};

}  // namespace vornex::providers
