#include "agent/batch.h"

#include <algorithm>
#include <utility>

#include "llm/agent.h"
#include "middleware/batch.h"

namespace vornex::agent {

std::size_t BatchResult::success_count() const {
  return static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
}

BatchResult collect_batch(std::vector<llm::Result<llm::CompletionResponse>> results) {
  BatchResult out;
  for (const auto& r : results) {
    if (!r) continue;
    llm::add_usage_into_total(out.total_usage, r->usage);
    if (r->cost) out.total_cost = out.total_cost.value_or(0.0) + *r->cost;
  }
  out.results = std::move(results);
  return out;
}

rt::awaitable<BatchResult> run_batch_requests(llm::CompletionModelPtr model,
                                              std::vector<llm::CompletionRequest> requests,
                                              std::uint64_t concurrency) {
  // A limit at or above the number of requests never makes one wait, so no permit pool is needed;
  // this also keeps limits beyond what a semaphore can count from reaching one.
  const std::size_t limit =
      concurrency >= requests.size() ? 0 : static_cast<std::size_t>(concurrency);
  std::vector<llm::Result<llm::CompletionResponse>> results =
      co_await middleware::complete_batch(std::move(model), std::move(requests), limit);
  co_return collect_batch(std::move(results));
}

}  // namespace vornex::agent
