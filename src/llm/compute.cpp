// The compute-job interface's default run and the job status names.
#include "llm/compute.h"

#include <utility>

namespace vornex::llm {

// Names a job status by using its enumerator value as an array index, so the table must keep the
// order of Kind, and composes a default run from submit and result.
std::string_view JobStatus::kind_name() const {
  static constexpr std::string_view kNames[] = {"queued", "running", "completed", "failed",
                                                "cancelled"};
  return kNames[static_cast<std::size_t>(kind)];
}

rt::awaitable<Result<ComputeResult>> ComputeProvider::run(ComputeRequest request) {
  Result<JobHandle> job = co_await submit(std::move(request));
  // Without a handle there is nothing to wait for.
  if (!job) co_return std::unexpected(std::move(job.error()));
  Result<ComputeResult> outcome = co_await result(std::move(*job));
  co_return outcome;
}

}  // namespace vornex::llm
