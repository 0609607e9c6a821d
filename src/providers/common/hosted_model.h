// What the hosted completion providers hold in common: the key, the base URL, the default model,
// the HTTP client and an optional provider-level retry configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/retry_config.h"
#include "http/client.h"
#include "llm/model.h"

namespace vornex::providers {

/// The state of the hosted provider `Self` and what reads it; never changed after construction
/// but for the retry configuration of a copy.
template <class Self>
class HostedModel : public llm::CompletionModel {
 public:
  HostedModel(std::string api_key, std::string base_url, std::string model,
              http::SharedHttpClient client)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        client_(std::move(client)) {}

  std::string model_id() const override { return model_; }
  std::optional<core::RetryConfig> retry_config() const override {
    if (!retry_) return std::nullopt;
    return *retry_;
  }

  /// A copy of this provider that carries `config`; the HTTP client is shared.
  std::shared_ptr<Self> with_retry_config(core::RetryConfig config) const {
    auto copy = std::make_shared<Self>(static_cast<const Self&>(*this));
    static_cast<HostedModel&>(*copy).retry_ = std::make_shared<const core::RetryConfig>(config);
    return copy;
  }
  /// The client this provider sends with.
  http::SharedHttpClient http_client() const override { return client_; }
  const std::string& base_url() const { return base_url_; }

 protected:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  http::SharedHttpClient client_;
  std::shared_ptr<const core::RetryConfig> retry_;
};

}  // namespace vornex::providers
