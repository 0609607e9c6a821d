// The rez embedding model: texts embedded as jobs on the rez queue's OpenAI-compatible
// embeddings endpoint.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llm/model.h"
#include "providers/rez/queue.h"

namespace vornex::providers::rez {

class RezProvider;

inline constexpr std::string_view kEmbeddingsPath = "openrouter/router/openai/v1/embeddings";
inline constexpr std::string_view kDefaultEmbeddingModel = "openai/text-embedding-3-small";
inline constexpr std::size_t kDefaultEmbeddingDimensions = 1536;

class RezEmbeddingModel final : public llm::EmbeddingModel {
 public:
  /// Shares the provider's key, queue root, client, retry configuration and poll interval.
  static std::shared_ptr<RezEmbeddingModel> derive(const RezProvider& provider);

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return dimensions_; }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override;
  std::optional<core::RetryConfig> retry_config() const override {
    return retry_ ? std::optional(*retry_) : std::nullopt;
  }
  http::SharedHttpClient http_client() const override { return connection_.client; }

  /// Copies with another model, dimension count or retry configuration.
  std::shared_ptr<RezEmbeddingModel> with(std::string model, std::size_t dimensions) const;
  std::shared_ptr<RezEmbeddingModel> with_retry_config(core::RetryConfig config) const;

 private:
  Connection connection_;
  std::string model_{kDefaultEmbeddingModel};
  std::size_t dimensions_ = kDefaultEmbeddingDimensions;
  rt::Duration poll_interval_ = std::chrono::seconds(1);
  std::shared_ptr<const core::RetryConfig> retry_;
};

/// The vectors and usage of an embeddings job's output. A "data" item without an "embedding"
/// array of numbers is an error, never a shorter or empty vector.
llm::Result<llm::EmbeddingResponse> read_embeddings(const json::Value& output, std::string model);

}  // namespace vornex::providers::rez
