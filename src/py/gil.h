// The one way this layer takes the interpreter lock, with the thread rule it enforces: a runtime worker never
// waits for the lock (a Python thread that holds it while waiting for engine work must always find a free worker).
#pragma once

#include <Python.h>

namespace vornex::py {

/// Stops the process when the calling thread is a runtime worker; checked in builds with VORNEX_THREAD_CHECKS.
void check_not_on_worker(const char* what) noexcept;

namespace detail {
/// Counts a thread without a Python thread state (a blocking-pool thread) in; once the interpreter is
/// closing it never returns, so such a thread never touches an interpreter that is being finalized.
void enter_foreign_thread() noexcept;
/// Records the thread's Python id for the exit guard (lock held).
void note_foreign_thread() noexcept;
/// Counts the thread out, after it let go of its thread state.
void leave_foreign_thread() noexcept;
}  // namespace detail

/// Registers the exit guard with `atexit` (lock held): at interpreter exit it stops threads without a Python
/// thread state from entering the interpreter, interrupts those inside it (SystemExit) and waits until they have
/// left. Returns false with an exception set on failure.
bool install_exit_guard();

/// Holds the interpreter lock for one scope, taking it if this thread does not hold it already. Never use it on a
/// runtime worker: hand the work to the loop dispatcher or the blocking pool instead. On a thread that Python does
/// not know, it waits for ever once the interpreter is closing (the process is ending).
class GilScope {
 public:
  GilScope() noexcept {
#ifdef VORNEX_THREAD_CHECKS
    check_not_on_worker("the interpreter lock was taken on a runtime worker thread");
#endif
    foreign_ = PyGILState_GetThisThreadState() == nullptr;
    if (foreign_) detail::enter_foreign_thread();
    state_ = PyGILState_Ensure();
    if (foreign_) detail::note_foreign_thread();
  }
  ~GilScope() {
    PyGILState_Release(state_);
    if (foreign_) detail::leave_foreign_thread();
  }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
  bool foreign_ = false;
};

}  // namespace vornex::py
