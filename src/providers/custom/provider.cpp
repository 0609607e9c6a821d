// The custom provider's completion face, its copies and the OpenAI-compatible construction.
#include "providers/custom/provider.h"

#include "providers/common/http_helpers.h"
#include "providers/common/url.h"

namespace vornex::providers::custom {

CustomProvider::CustomProvider(DispatchPtr dispatch, ApiProtocol protocol)
    : dispatch_(std::move(dispatch)),
      protocol_(std::move(protocol)),
      base_(std::make_shared<BaseProvider>(std::make_shared<const CompletionProviderDefaults>(),
                                           std::make_shared<DispatchCompletionModel>(dispatch_))) {}

rt::awaitable<llm::Result<llm::CompletionResponse>> CustomProvider::complete(llm::CompletionRequest request) {
  std::shared_ptr<BaseProvider> base = base_;
  co_return co_await base->complete(std::move(request));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> CustomProvider::stream(llm::CompletionRequest request) {
  std::shared_ptr<BaseProvider> base = base_;
  co_return co_await base->stream(std::move(request));
}

std::optional<core::RetryConfig> CustomProvider::retry_config() const {
  if (retry_) return *retry_;
  return base_->retry_config();
}

rt::awaitable<llm::Result<llm::EmbeddingResponse>> CustomProvider::embed(std::vector<std::string> texts) const {
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->embed(std::move(texts));
}

std::shared_ptr<CustomProvider> CustomProvider::with_retry_config(core::RetryConfig config) const {
  auto copy = std::make_shared<CustomProvider>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(std::move(config));
  return copy;
}

CustomProviderPtr openai_compat(std::string provider_id, openai::OpenAiCompatConfig config) {
  if (!config.api_key.empty()) warn_if_plaintext_credential(config.provider_name, config.base_url);
  auto provider = std::make_shared<openai::OpenAiCompatProvider>(config, build_http_client());
  auto dispatch = std::make_shared<const OpenAiCompatDispatch>(std::move(provider_id), std::move(provider));
  return std::make_shared<CustomProvider>(std::move(dispatch), ApiProtocol{std::move(config)});
}

}  // namespace vornex::providers::custom
