// The defaults-then-model call order of the base provider.
#include "providers/common/base_provider.h"

namespace vornex::providers {

rt::awaitable<llm::Result<llm::CompletionResponse>> BaseProvider::do_complete(
    llm::CompletionRequest request) {
  // Copies of the handles keep both alive for the whole call, whatever happens to the wrapper.
  auto defaults = defaults_;
  auto inner = inner_;
  if (auto applied = co_await defaults->apply(request, "complete"); !applied)
    co_return std::unexpected(std::move(applied.error()));
  co_return co_await inner->complete(std::move(request));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> BaseProvider::do_stream(
    llm::CompletionRequest request) {
  auto defaults = defaults_;
  auto inner = inner_;
  if (auto applied = co_await defaults->apply(request, "complete"); !applied)
    co_return std::unexpected(std::move(applied.error()));
  co_return co_await inner->stream(std::move(request));
}

}  // namespace vornex::providers
