// The OpenAI-compatible provider: any service that speaks chat completions at a configured base
// URL, with a configured way of presenting the key, extra headers and query parameters.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/client.h"
#include "llm/model.h"

namespace vornex::providers::openai {

/// How the key is presented.
struct AuthMethod {
  enum class Kind : std::uint8_t { Bearer, ApiKeyHeader, AzureApiKey, KeyPrefix };
  Kind kind = Kind::Bearer;
  std::string header;  // the header name of ApiKeyHeader

  static AuthMethod bearer() { return {Kind::Bearer, {}}; }
  static AuthMethod api_key_header(std::string name) {
    return {Kind::ApiKeyHeader, std::move(name)};
  }
  static AuthMethod azure_api_key() { return {Kind::AzureApiKey, {}}; }
  static AuthMethod key_prefix() { return {Kind::KeyPrefix, {}}; }
  bool operator==(const AuthMethod&) const = default;
};

struct OpenAiCompatConfig {
  std::string provider_name;  // in errors, logs and spans
  std::string base_url;       // "chat/completions" and "embeddings" are joined to it with one "/"
  std::string api_key;        // empty: no auth header (a local server)
  std::string default_model;
  AuthMethod auth_method;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<std::pair<std::string, std::string>> query_params;
  bool supports_model_listing = false;  // carried for callers; nothing here acts on it
  bool operator==(const OpenAiCompatConfig&) const = default;
};

/// The checks a configuration must pass: an ApiKeyHeader needs its header name.
llm::Result<void> validate_compat_config(const OpenAiCompatConfig& config);

/// Appends the auth header of `config.auth_method` (none for an empty key), then the extra headers
/// in order, and the query parameters to the request's query list.
void apply_compat_headers(http::HttpRequest& request, const OpenAiCompatConfig& config);

class OpenAiCompatProvider final : public llm::CompletionModel {
 public:
  /// Checks the configuration; a credential for a plaintext non-loopback URL is logged once.
  static llm::Result<std::shared_ptr<OpenAiCompatProvider>> create(OpenAiCompatConfig config,
                                                                   http::SharedHttpClient client);

  OpenAiCompatProvider(OpenAiCompatConfig config, http::SharedHttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}

  std::string model_id() const override { return config_.default_model; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }

  const OpenAiCompatConfig& config() const { return config_; }
  http::SharedHttpClient http_client() const override { return client_; }
  std::shared_ptr<OpenAiCompatProvider> with_retry_config(core::RetryConfig config) const;

 private:
  llm::Result<http::HttpRequest> chat_request(const json::Value& body) const;

  OpenAiCompatConfig config_;
  http::SharedHttpClient client_;
  std::shared_ptr<const core::RetryConfig> retry_;
};

}  // namespace vornex::providers::openai
