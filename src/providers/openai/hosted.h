// The hosted services that speak the OpenAI chat-completions format, each a fixed configuration
// of the OpenAI-compatible provider: name, endpoint, default model, key variable, bearer auth.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "providers/common/http_helpers.h"
#include "providers/openai/compat_provider.h"

namespace vornex::providers::openai {

struct HostedService {
  std::string_view name;      // also the key's row in the provider table
  std::string_view base_url;  // Bedrock's is formed from the region
  std::string_view default_model;
  bool supports_model_listing;
};

/// openrouter, groq, together, mistral, deepseek, fireworks, perplexity, xai, cohere, bedrock.
std::span<const HostedService> hosted_services();

/// The service of that exact name, or null.
const HostedService* find_hosted_service(std::string_view name);

/// The Bedrock options: the region (a host label such as "us-east-1") and the shared options.
struct BedrockOptions {
  std::string region;
  ProviderOptions options;
};

/// A hosted provider: the compatible core with the service's configuration, and a retry
/// configuration of its own (the core's is never consulted).
class HostedProvider final : public llm::CompletionModel {
 public:
  /// Resolves the key for the service's name (its variable when no key is given), builds the
  /// client. `options.model` replaces the default model (an empty one too); `options.base_url`
  /// replaces the service's endpoint, for proxies and gateways. Not for "bedrock".
  static llm::Result<std::shared_ptr<HostedProvider>> create(std::string_view name,
                                                             ProviderOptions options);
  /// Bedrock: the endpoint of the region, unless `options.base_url` is given.
  static llm::Result<std::shared_ptr<HostedProvider>> create_bedrock(BedrockOptions options);

  HostedProvider(const HostedService& service, OpenAiCompatProvider core)
      : service_(&service), core_(std::move(core)) {}

  std::string model_id() const override { return core_.model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override {
    return core_.complete(std::move(request));
  }
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override {
    return core_.stream(std::move(request));
  }
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }

  const HostedService& service() const { return *service_; }
  const OpenAiCompatConfig& config() const { return core_.config(); }
  http::SharedHttpClient http_client() const override { return core_.http_client(); }
  /// A copy with its own copy of the configuration, the same client, and `config` as its retry
  /// configuration.
  std::shared_ptr<HostedProvider> with_retry_config(core::RetryConfig config) const;

 private:
  const HostedService* service_;
  OpenAiCompatProvider core_;
  std::shared_ptr<const core::RetryConfig> retry_;
};

}  // namespace vornex::providers::openai
