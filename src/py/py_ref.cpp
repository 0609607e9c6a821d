// The deferred-release queue behind PyRef.
#include "py/py_ref.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace vornex::py {
namespace {

thread_local int t_engine_wait_depth = 0;

struct DeferredQueue {
  std::mutex mu;
  std::vector<PyObject*> items;
};
// Never destroyed: engine threads may still let go of references while the process exits.
DeferredQueue& deferred() {
  static auto* queue = new DeferredQueue();
  return *queue;
}
std::atomic<bool> g_pending_call_armed{false};

int drain_pending_call(void*) {
  g_pending_call_armed.store(false, std::memory_order_release);
  // Inside an engine wait the scope's end drains the queue instead.
  if (t_engine_wait_depth == 0) release_deferred_objects();
  return 0;
}

void defer(PyObject* obj) {
  {
    std::lock_guard lock(deferred().mu);
    deferred().items.push_back(obj);
  }
  // Ask the interpreter to drain the queue at its next check; that runs on the main
  // thread from the evaluation loop, where no engine lock is held.
  if (!g_pending_call_armed.exchange(true, std::memory_order_acq_rel)) {
    if (Py_AddPendingCall(&drain_pending_call, nullptr) != 0) {
      g_pending_call_armed.store(false, std::memory_order_release);
    }
  }
}

}  // namespace

PyRef::PyRef(nb::handle obj) : held_(std::make_shared<Held>(Py_NewRef(obj.ptr()))) {}

PyRef::Held::~Held() {
  if (object == nullptr) return;
  if (t_engine_wait_depth == 0 && PyGILState_Check()) {
    Py_DECREF(object);
  } else {
    defer(object);
  }
}

EngineWaitScope::EngineWaitScope() noexcept { ++t_engine_wait_depth; }

EngineWaitScope::~EngineWaitScope() {
  if (--t_engine_wait_depth == 0 && PyGILState_Check()) release_deferred_objects();
}

void release_deferred_objects() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred().mu);
    batch.swap(deferred().items);
  }
  // Finalisers may drop further handles; those land in the queue again and are taken
  // by the next drain.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

std::size_t deferred_object_count() {
  std::lock_guard lock(deferred().mu);
  return deferred().items.size();
}

}  // namespace vornex::py
