// Batch completion: many requests to one model under a concurrency limit, one outcome per request
// in input order, with the usage and cost of the successful ones summed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "llm/model.h"
#include "runtime/rt.h"

namespace vornex::agent {

struct BatchResult {
  std::optional<double> total_cost;  // absent when no successful response carries a cost
  std::vector<llm::Result<llm::CompletionResponse>> results;  // input order
  std::optional<llm::TokenUsage> total_usage;  // absent when no successful response carries usage

  std::size_t success_count() const;
  std::size_t failure_count() const { return results.size() - success_count(); }
};

/// The totals of a batch's outcomes: usage summed counter by counter (saturating, never wrapping),
/// costs added in input order; failed requests count for neither.
BatchResult collect_batch(std::vector<llm::Result<llm::CompletionResponse>> results);

/// Runs every request through `model`, at most `concurrency` inside `complete` at once (0: no
/// limit), and collects the outcomes. A failing request is recorded in its entry; the batch itself
/// never fails.
rt::awaitable<BatchResult> run_batch_requests(llm::CompletionModelPtr model,
                                              std::vector<llm::CompletionRequest> requests,
                                              std::uint64_t concurrency);

}  // namespace vornex::agent
