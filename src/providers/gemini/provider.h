// The Gemini content provider: generateContent and streamGenerateContent through the shared client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/retry_config.h"
#include "http/client.h"
#include "llm/model.h"
#include "providers/common/http_helpers.h"
#include "serde/json_value.h"

namespace vornex::providers {

inline constexpr std::string_view kGeminiDefaultBaseUrl =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";

class GeminiProvider final : public llm::CompletionModel {
 public:
  /// The provider of `options`: the key given (an empty one sends none) or GEMINI_API_KEY, the
  /// base URL and default model given or the service's own, a client of 60 s per request and
  /// 10 s to connect. Fails only without a key; a bad model id fails each call before it is sent.
  static llm::Result<std::shared_ptr<GeminiProvider>> create(const ProviderOptions& options);

  GeminiProvider(std::string api_key, std::string base_url, std::string model,
                 http::SharedHttpClient client);

  std::string model_id() const override { return model_; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream(llm::CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override;

  /// A copy of this provider that carries `config`; the HTTP client is shared.
  std::shared_ptr<GeminiProvider> with_retry_config(core::RetryConfig config) const;
  http::SharedHttpClient http_client() const override { return client_; }
  const std::string& base_url() const { return base_url_; }

  /// The HTTP request of one call to `url` carrying `body`: POST with the key in the
  /// x-goog-api-key header (never in the URL) and the JSON body.
  llm::Result<http::HttpRequest> build_http_request(std::string url, const json::Value& body) const;

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  http::SharedHttpClient client_;
  std::shared_ptr<const core::RetryConfig> retry_;
};

inline llm::Result<std::shared_ptr<GeminiProvider>> new_gemini_provider(
    const ProviderOptions& options) {
  return GeminiProvider::create(options);
}

}  // namespace vornex::providers
