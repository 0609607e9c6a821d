// Resuming a waiter: straight onto its task's queue when it belongs to a task.
#include "runtime/waiter.h"

#include "runtime/task.h"

namespace vornex::rt::detail {

void Waiter::resume(boost::system::error_code ec) {
  // The frame holding this waiter may be gone as soon as the handler runs: move out what the
  // post needs before posting.
  boost::asio::any_io_executor ex = std::move(executor_);
  auto resume = [h = std::move(handler_), ec]() mutable { h(ec); };
  if (const TaskExecutor* task = ex.target<TaskExecutor>()) {
    task->post(std::move(resume));  // skips the type-erased executor's conversions
    return;
  }
  boost::asio::post(ex, std::move(resume));
}

}  // namespace vornex::rt::detail
