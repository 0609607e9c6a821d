// The default operations of a dispatch and the two built-in dispatches.
#include "providers/custom/dispatch.h"

namespace vornex::providers::custom {

llm::VornexError not_implemented(std::string_view operation) {
  return llm::VornexError::unsupported("CustomProvider::" + std::string(operation) + " not implemented");
}

rt::awaitable<llm::Result<llm::CompletionResponse>> CustomProviderDispatch::complete(llm::CompletionRequest) const {
  co_return std::unexpected(not_implemented("complete"));
}
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> CustomProviderDispatch::stream(llm::CompletionRequest) const {
  co_return std::unexpected(not_implemented("stream"));
}
rt::awaitable<llm::Result<llm::EmbeddingResponse>> CustomProviderDispatch::embed(std::vector<std::string>) const {
  co_return std::unexpected(not_implemented("embed"));
}

rt::awaitable<llm::Result<llm::CompletionResponse>> OpenAiCompatDispatch::complete(
    llm::CompletionRequest request) const {
  auto provider = provider_;
  co_return co_await provider->complete(std::move(request));
}
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> OpenAiCompatDispatch::stream(llm::CompletionRequest request) const {
  auto provider = provider_;
  co_return co_await provider->stream(std::move(request));
}

rt::awaitable<llm::Result<llm::CompletionResponse>> DispatchCompletionModel::complete(
    llm::CompletionRequest request) {
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->complete(std::move(request));
}
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> DispatchCompletionModel::stream(llm::CompletionRequest request) {
  DispatchPtr dispatch = dispatch_;
  co_return co_await dispatch->stream(std::move(request));
}

}  // namespace vornex::providers::custom
