// The Anthropic Messages provider: completion and streaming through the shared HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/retry_config.h"
#include "http/client.h"
#include "llm/model.h"
#include "providers/common/hosted_model.h"
#include "providers/common/http_helpers.h"
#include "serde/json_value.h"

namespace vornex::providers {

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-5-20250929";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider final : public HostedModel<AnthropicProvider> {
 public:
  /// The provider of `options`: the key given (an empty one sends none) or ANTHROPIC_API_KEY,
  /// the base URL and default model given or the service's own, a client of 60 s per request
  /// and 10 s to connect. Fails only without a key.
  static llm::Result<std::shared_ptr<AnthropicProvider>> create(const ProviderOptions& options);

  using HostedModel::HostedModel;

  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

  /// base URL + "/messages".
  std::string endpoint() const;

  /// The HTTP request of one call carrying `body`: POST to the endpoint with the key and API
  /// version headers and the JSON body.
  llm::Result<http::HttpRequest> build_http_request(const json::Value& body) const;
};

/// `AnthropicProvider::create` under the name the factories use.
inline llm::Result<std::shared_ptr<AnthropicProvider>> new_anthropic_provider(
    const ProviderOptions& options) {
  return AnthropicProvider::create(options);
}

}  // namespace vornex::providers
