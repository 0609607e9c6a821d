// The fallback loop over complete and stream.
#include "middleware/fallback.h"

#include <fmt/format.h>

#include "middleware/retry.h"
#include "runtime/log.h"

namespace vornex::middleware {

namespace {

// Both entry points run this one loop over the models in list order and differ only in the
// callable, which picks `complete` or `stream`. A success or a non-retryable error returns at
// once, so a later model is reached only through retryable failures. Each call is awaited to its
// end before the next one starts.
template <typename T, typename Call>
rt::awaitable<llm::Result<T>> fallback_loop(const std::vector<llm::CompletionModelPtr>& providers,
                                            const llm::CompletionRequest& request, Call call) {
  if (providers.empty())
    co_return std::unexpected(llm::VornexError::request("internal: at least one provider must be present"));
  std::optional<llm::VornexError> last_error;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // Each try gets its own copy, since the callable moves its argument into the model and the
    // next provider still needs the request whole.
    llm::Result<T> outcome = co_await call(*providers[i], llm::CompletionRequest(request));
    if (outcome || !is_retryable(outcome.error())) co_return outcome;
    if (i + 1 < providers.size() && log::enabled(log::Level::Info, "vornex_llm::fallback"))
      VX_INFO("vornex_llm::fallback", "fallback: provider {} failed, trying {}", providers[i]->model_id(),
              providers[i + 1]->model_id());
    last_error = std::move(outcome.error());
  }
  // The empty list has returned above, so at least one pass has run and `last_error` is set here.
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace

std::string FallbackModel::model_id() const { return providers_.empty() ? std::string() : providers_.front()->model_id(); }

rt::awaitable<llm::Result<llm::CompletionResponse>> FallbackModel::do_complete(
    llm::CompletionRequest request) {
  co_return co_await fallback_loop<llm::CompletionResponse>(
      providers_, request, [](llm::CompletionModel& m, llm::CompletionRequest r) { return m.complete(std::move(r)); });
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> FallbackModel::do_stream(
    llm::CompletionRequest request) {
  co_return co_await fallback_loop<llm::ChunkStreamPtr>(
      providers_, request, [](llm::CompletionModel& m, llm::CompletionRequest r) { return m.stream(std::move(r)); });
}

}  // namespace vornex::middleware
