// The blocking runtime, made once; a failed start is retried by the next call.
#include "middleware/blocking.h"

#include <exception>
#include <mutex>

namespace vornex::middleware {

std::expected<rt::Runtime*, std::string> blocking_runtime() {
  static std::mutex mu;
  static rt::Runtime* runtime = nullptr;  // never shut down: threads may block on it until the process ends
  std::lock_guard lock(mu);
  if (runtime != nullptr) return runtime;
  try {
    rt::RuntimeOptions options;
    options.thread_name = "vornex-blocking";
    options.blocking_thread_name = "vornex-blocking";
    runtime = new rt::Runtime(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected("the vornex-blocking runtime failed to start: " + std::string(e.what()));
  }
  return runtime;
}

}  // namespace vornex::middleware
