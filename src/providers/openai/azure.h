// Azure OpenAI: a chat deployment of a resource, addressed by resource name, deployment name and
// API version, with the key in the "api-key" header and no model in the body.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "llm/model.h"

namespace vornex::providers::openai {

inline constexpr std::string_view kDefaultAzureApiVersion = "2025-04-01-preview";
inline constexpr std::string_view kAzureHostSuffix = ".openai.azure.com";

struct AzureOptions {
  std::string resource_name;    // the first label of the host: lower-case letters, digits, "-"
  std::string deployment_name;  // the deployment: letters, digits, ".", "_", "/", "-"; no "."
                                // or ".." segment; percent-encoded into the path
  std::optional<std::string> api_key;
  std::optional<std::string> model;     // refused when set: the deployment is the model
  std::optional<std::string> base_url;  // replaces "https://{resource}.openai.azure.com"
  std::optional<std::string> api_version;
};

class AzureOpenAiProvider final : public llm::CompletionModel {
 public:
  /// Resolves the key for "azure", checks the resource and deployment names, refuses a
  /// `model`, builds the client.
  static llm::Result<std::shared_ptr<AzureOpenAiProvider>> create(AzureOptions options);

  AzureOpenAiProvider(std::string api_key, std::string deployment, std::string url,
                      http::SharedHttpClient client)
      : api_key_(std::move(api_key)),
        deployment_(std::move(deployment)),
        url_(std::move(url)),
        client_(std::move(client)) {}

  std::string model_id() const override { return deployment_; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }

  /// The chat-completions URL of the deployment, "api-version" query included.
  const std::string& url() const { return url_; }
  http::SharedHttpClient http_client() const override { return client_; }
  std::shared_ptr<AzureOpenAiProvider> with_retry_config(core::RetryConfig config) const;

  /// The request for `body`: "api-key" (when there is a key), then the JSON content type.
  llm::Result<http::HttpRequest> build_request(const json::Value& body) const;

 private:
  std::string api_key_;
  std::string deployment_;
  std::string url_;
  http::SharedHttpClient client_;
  std::shared_ptr<const core::RetryConfig> retry_;
};

}  // namespace vornex::providers::openai
