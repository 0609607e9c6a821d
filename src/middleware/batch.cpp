// The batch runner and its driver.
#include "middleware/batch.h"

#include <optional>
#include <utility>

#include "runtime/task_set.h"

namespace vornex::middleware {

rt::awaitable<llm::Result<llm::CompletionResponse>> run_batch_request(llm::CompletionRequest request,
                                                                      llm::CompletionModelPtr model,
                                                                      std::shared_ptr<rt::Semaphore> permits) {
  rt::Permit permit;  // `permits` is a parameter, so it outlives the permit
  if (permits) permit = co_await permits->acquire();
  llm::Result<llm::CompletionResponse> outcome = co_await model->complete(std::move(request));
  permit.release();
  co_return outcome;
}

rt::awaitable<std::vector<llm::Result<llm::CompletionResponse>>> complete_batch(
    llm::CompletionModelPtr model, std::vector<llm::CompletionRequest> requests, std::size_t concurrency) {
  using Indexed = std::pair<std::size_t, llm::Result<llm::CompletionResponse>>;
  std::shared_ptr<rt::Semaphore> permits;
  if (concurrency > 0) permits = std::make_shared<rt::Semaphore>(concurrency);

  // Each request runs as a child of the caller's task: its model call belongs to the caller's span
  // and run, and Python models find the caller's loop.
  rt::TaskSet<Indexed> runners;  // aborts whatever still runs if this call is dropped
  for (std::size_t i = 0; i < requests.size(); ++i) {
    runners.spawn_child([](std::size_t i, llm::CompletionRequest r, llm::CompletionModelPtr m,
                           std::shared_ptr<rt::Semaphore> p) -> rt::awaitable<Indexed> {
      co_return Indexed{i, co_await run_batch_request(std::move(r), std::move(m), std::move(p))};
    }(i, std::move(requests[i]), model, permits));
  }

  std::vector<std::optional<llm::Result<llm::CompletionResponse>>> slots(requests.size());
  while (auto joined = co_await runners.join_next()) {
    if (!joined->has_value()) {
      // A runner cannot be cancelled while this call waits, so this is a runner that threw.
      joined->error().rethrow();
    }
    auto& [i, outcome] = **joined;
    slots[i] = std::move(outcome);
  }
  std::vector<llm::Result<llm::CompletionResponse>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  co_return out;
}

}  // namespace vornex::middleware
