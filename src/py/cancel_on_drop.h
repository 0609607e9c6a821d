// Cancelling the Python task of a call the engine side drops before it finished.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "py/loop_dispatch.h"
#include "py/py_ref.h"

namespace vornex::py {

/// Cancels `Slot::task` on the loop's thread when dropped before `finish`, and marks the slot
/// `abandoned` so that a start job still queued does nothing. `Slot` has a `PyRef task` and a
/// `bool abandoned`, both touched on the loop's thread only.
template <class Slot>
class CancelOnDrop {
 public:
  CancelOnDrop(std::shared_ptr<Slot> slot, std::shared_ptr<LoopDispatcher> dispatcher)
      : slot_(std::move(slot)), dispatcher_(std::move(dispatcher)) {}
  ~CancelOnDrop() {
    if (finished_) return;
    // Python is touched only on the loop's thread, never on a worker; a closed loop has nothing
    // left to cancel.
    (void)dispatcher_->post([slot = std::move(slot_)] {
      slot->abandoned = true;
      if (!slot->task) return;
      nb::object task = slot->task.object();
      slot->task = PyRef();
      PyObject* cancelled = PyObject_CallMethod(task.ptr(), "cancel", nullptr);
      Py_XDECREF(cancelled);
      PyErr_Clear();
    });
  }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  void finish() { finished_ = true; }

 private:
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<LoopDispatcher> dispatcher_;
  bool finished_ = false;
};

}  // namespace vornex::py
