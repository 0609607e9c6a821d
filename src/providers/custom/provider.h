// The custom provider: a provider whose operations its dispatch serves, with completion defaults
// applied by an embedded base-provider wrapper and an optional provider-level retry configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "providers/common/base_provider.h"
#include "providers/common/defaults.h"
#include "providers/custom/dispatch.h"

namespace vornex::providers::custom {

/// How the provider talks to its backend: the OpenAI-compatible protocol with its configuration,
/// or host dispatch (no configuration).
struct ApiProtocol {
  std::optional<openai::OpenAiCompatConfig> openai;
};

/// Never changed after construction; copies share the dispatch and the retry configuration.
class CustomProvider final : public llm::CompletionModel {
 public:
  /// Empty completion defaults, and a completion face that forwards to `dispatch`.
  CustomProvider(DispatchPtr dispatch, ApiProtocol protocol);

  std::string model_id() const override { return dispatch_->model_id(); }
  /// Through the completion defaults, then the dispatch.
  rt::awaitable<llm::Result<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  /// Its own configuration when it has one, else the dispatch's.
  std::optional<core::RetryConfig> retry_config() const override;
  http::SharedHttpClient http_client() const override { return dispatch_->http_client(); }

  /// The texts embedded by the dispatch, unchanged.
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) const;

  /// A copy with `config` as its provider-level retry configuration.
  std::shared_ptr<CustomProvider> with_retry_config(core::RetryConfig config) const;

  const DispatchPtr& dispatch() const { return dispatch_; }
  const ApiProtocol& protocol() const { return protocol_; }

 private:
  DispatchPtr dispatch_;
  ApiProtocol protocol_;
  std::shared_ptr<BaseProvider> base_;
  std::shared_ptr<const core::RetryConfig> retry_;
};
using CustomProviderPtr = std::shared_ptr<CustomProvider>;

/// A provider over an OpenAI-compatible dispatch built from `config`, with its own HTTP client
/// (60 s per request, 10 s to connect). Sends nothing and checks nothing: a configuration that
/// cannot work fails on the first call.
CustomProviderPtr openai_compat(std::string provider_id, openai::OpenAiCompatConfig config);

}  // namespace vornex::providers::custom
