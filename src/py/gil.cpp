// The worker-thread check behind GilScope, and the exit guard for threads that Python does not know.
#include "py/gil.h"

#include <pythread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "runtime/runtime.h"

namespace vornex::py {

void check_not_on_worker(const char* what) noexcept {
  if (!rt::on_worker_thread()) return;
  // No Python here: this thread may not even have an interpreter state.
  std::fprintf(stderr, "vornex: internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

namespace {

struct ExitGuard {
  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;
  std::size_t inside = 0;                   // threads between enter and leave
  std::map<unsigned long, int> python_ids;  // their Python thread ids, with a count per id
};

ExitGuard& guard() {
  static auto* g = new ExitGuard();  // never freed: threads may use it while the process ends
  return *g;
}

thread_local unsigned long noted_id = 0;

/// The atexit callback: runs on the main thread with the lock held, before the interpreter finalizes.
PyObject* close_interpreter(PyObject*, PyObject*) {
  ExitGuard& g = guard();
  std::unique_lock lock(g.mu);
  g.closing = true;
  while (g.inside > 0) {
    // A plain step still running: interrupt its Python code, then let it run to its end without the lock.
    for (const auto& [id, count] : g.python_ids) PyThreadState_SetAsyncExc(id, PyExc_SystemExit);
    lock.unlock();
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock wait(g.mu);
      g.changed.wait_for(wait, std::chrono::milliseconds(100), [&] { return g.inside == 0; });
    }
    Py_END_ALLOW_THREADS;
    lock.lock();
  }
  Py_RETURN_NONE;
}

PyMethodDef kCloseInterpreter{"_vornex_close_interpreter", &close_interpreter, METH_NOARGS, nullptr};

}  // namespace

namespace detail {

void enter_foreign_thread() noexcept {
  ExitGuard& g = guard();
  std::unique_lock lock(g.mu);
  // The interpreter is being finalized: this thread must never touch it again, and the process is ending.
  g.changed.wait(lock, [&] { return !g.closing; });
  ++g.inside;
}

void note_foreign_thread() noexcept {
  ExitGuard& g = guard();
  noted_id = PyThread_get_thread_ident();
  std::lock_guard lock(g.mu);
  ++g.python_ids[noted_id];
}

void leave_foreign_thread() noexcept {
  ExitGuard& g = guard();
  std::lock_guard lock(g.mu);
  if (auto it = g.python_ids.find(noted_id); it != g.python_ids.end() && --it->second == 0) g.python_ids.erase(it);
  --g.inside;
  g.changed.notify_all();
}

}  // namespace detail

bool install_exit_guard() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* callback = PyCFunction_New(&kCloseInterpreter, nullptr);
  PyObject* result = callback == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", callback);
  Py_XDECREF(callback);
  Py_DECREF(atexit);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace vornex::py
