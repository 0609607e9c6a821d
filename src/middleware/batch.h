// The batch request runner: one request of a batch under the batch's permit pool, and the driver that joins them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "llm/model.h"
#include "runtime/semaphore.h"

namespace vornex::middleware {

/// Runs one request: waits (in arrival order) for a permit of `permits` when there is a pool, calls the model's
/// `complete`, and gives the permit back, success or failure, before handing the result up unchanged. Dropped
/// while waiting it leaves the queue; dropped while running it gives the permit back.
rt::awaitable<llm::Result<llm::CompletionResponse>> run_batch_request(llm::CompletionRequest request,
                                                                      llm::CompletionModelPtr model,
                                                                      std::shared_ptr<rt::Semaphore> permits);

/// Runs every request through `model` with at most `concurrency` calls at once (0: no bound) and returns the
/// results in the order of the requests. Dropping the call aborts the runners still going.
rt::awaitable<std::vector<llm::Result<llm::CompletionResponse>>> complete_batch(
    llm::CompletionModelPtr model, std::vector<llm::CompletionRequest> requests, std::size_t concurrency);

}  // namespace vornex::middleware
