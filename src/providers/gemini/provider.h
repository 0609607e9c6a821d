// The Gemini content provider: generateContent and streamGenerateContent through the shared client.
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

inline constexpr std::string_view kGeminiDefaultBaseUrl =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";

class GeminiProvider final : public HostedModel<GeminiProvider> {
 public:
  /// The provider of `options`: the key given (an empty one sends none) or GEMINI_API_KEY, the
  /// base URL and default model given or the service's own, a client of 60 s per request and
  /// 10 s to connect. Fails only without a key; a bad model id fails each call before it is sent.
  static llm::Result<std::shared_ptr<GeminiProvider>> create(const ProviderOptions& options);

  using HostedModel::HostedModel;

  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;

  /// The HTTP request of one call to `url` carrying `body`: POST with the key in the
  /// x-goog-api-key header (never in the URL) and the JSON body.
  llm::Result<http::HttpRequest> build_http_request(std::string url, const json::Value& body) const;
};

inline llm::Result<std::shared_ptr<GeminiProvider>> new_gemini_provider(
    const ProviderOptions& options) {
  return GeminiProvider::create(options);
}

}  // namespace vornex::providers
