// The one way this layer takes the interpreter lock, with the thread rule it enforces: a runtime worker never
// waits for the lock (a Python thread that holds it while waiting for engine work must always find a free worker).
#pragma once

#include <Python.h>

namespace vornex::py {

/// Stops the process when the calling thread is a runtime worker; checked in builds with VORNEX_THREAD_CHECKS.
void check_not_on_worker(const char* what) noexcept;

/// Holds the interpreter lock for one scope, taking it if this thread does not hold it already. Never use it on a
/// runtime worker: hand the work to the loop dispatcher or the blocking pool instead.
class GilScope {
 public:
  GilScope() noexcept {
#ifdef VORNEX_THREAD_CHECKS
    check_not_on_worker("the interpreter lock was taken on a runtime worker thread");
#endif
    state_ = PyGILState_Ensure();
  }
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace vornex::py
