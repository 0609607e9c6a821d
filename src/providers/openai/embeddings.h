// Embedding models of the OpenAI embeddings format: the OpenAI API and OpenAI-compatible
// services, vectors ordered by the input position the service gives for each.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/model.h"
#include "providers/common/http_helpers.h"
#include "providers/openai/compat_provider.h"

namespace vornex::providers::openai {

inline constexpr std::string_view kOpenAiEmbeddingModel = "text-embedding-3-small";

/// The vector size of a known embedding model, or 0.
std::size_t known_embedding_dimensions(std::string_view model);

class OaiEmbeddingModel final : public llm::EmbeddingModel {
 public:
  /// The OpenAI API: key for "openai", bearer auth, "text-embedding-3-small" unless given.
  static llm::Result<std::shared_ptr<OaiEmbeddingModel>> create_openai(ProviderOptions options);
  /// A built-in compatible service: "together", "cohere" or "fireworks" (exact names). It
  /// reports the service's size (768, 1024, 768) whatever the model id.
  static llm::Result<std::shared_ptr<OaiEmbeddingModel>> create_compat(std::string_view provider,
                                                                       ProviderOptions options);

  /// Any compatible endpoint: the configuration's name, base URL, key, auth, extra headers and
  /// query parameters are used (its default model is not: `model` is sent).
  OaiEmbeddingModel(OpenAiCompatConfig config, std::string model, http::SharedHttpClient client);
  /// The same, reporting `dimensions` (never sent) instead of the known or learned size.
  OaiEmbeddingModel(OpenAiCompatConfig config, std::string model, http::SharedHttpClient client,
                    std::size_t dimensions);

  std::string model_id() const override { return model_; }
  /// The size given at construction (a built-in service's), else the model's known vector
  /// size; for a model not in the table, the length of the first vector a reply brought (0
  /// until then).
  std::size_t dimensions() const override { return dimensions_->load(std::memory_order_relaxed); }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override;
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }

  const OpenAiCompatConfig& config() const { return config_; }
  http::SharedHttpClient http_client() const override { return client_; }
  std::shared_ptr<OaiEmbeddingModel> with_retry_config(core::RetryConfig config) const;
  /// A copy that asks the service for vectors of `dimensions` (sent as "dimensions") and reports
  /// that size.
  std::shared_ptr<OaiEmbeddingModel> with_dimensions(std::size_t dimensions) const;

 private:
  OpenAiCompatConfig config_;
  std::string model_;
  http::SharedHttpClient client_;
  std::shared_ptr<const core::RetryConfig> retry_;
  // Shared with copies, which learn the size together.
  std::shared_ptr<std::atomic<std::size_t>> dimensions_;
  std::optional<std::size_t> requested_dimensions_;
};

}  // namespace vornex::providers::openai
