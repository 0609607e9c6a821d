// The awaitable bridge's Python side: futures, their resolution and their cancellation.
#include "py/bridge.h"

#include "py/call.h"

namespace vornex::py::detail {
namespace {

/// Sets the future's outcome unless it was cancelled meanwhile; runs on the loop's thread.
void resolve_future(nb::handle future, bool ok, nb::handle value) {
  nb::object cancelled = nb::steal(PyObject_CallMethod(future.ptr(), "cancelled", nullptr));
  if (!cancelled.is_valid()) throw nb::python_error();
  if (PyObject_IsTrue(cancelled.ptr())) return;
  // One-argument call: a tuple result (such as the empty tuple) must not be spread into arguments.
  nb::object method = nb::steal(PyUnicode_FromString(ok ? "set_result" : "set_exception"));
  nb::object done = nb::steal(PyObject_CallMethodOneArg(future.ptr(), method.ptr(), value.ptr()));
  if (!done.is_valid()) throw nb::python_error();
}

}  // namespace

LoopFuture create_loop_future() {
  nb::handle asyncio = asyncio_module();
  nb::object loop = asyncio.attr("get_running_loop")();
  nb::object future = loop.attr("create_future")();
  return LoopFuture{PyRef(loop), PyRef(future), loop_dispatcher(loop)};
}

void resolve(const LoopFuture& target, const std::function<nb::object()>& convert) {
  // A cancelled future takes nothing, and its value is not converted: the engine value is
  // dropped as it is (a put's handle dropped so removes its object again).
  nb::object cancelled =
      nb::steal(PyObject_CallMethod(target.future.get().ptr(), "cancelled", nullptr));
  if (!cancelled.is_valid()) {
    PyErr_WriteUnraisable(target.future.get().ptr());
    return;
  }
  if (PyObject_IsTrue(cancelled.ptr())) return;
  bool ok = true;
  nb::object value;
  try {
    value = convert();
  } catch (nb::python_error& e) {
    ok = false;
    value = nb::borrow(e.value());
  } catch (const std::exception& e) {
    ok = false;
    value = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(e.what()).ptr()));
  } catch (...) {
    ok = false;
    value = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str("unknown failure").ptr()));
  }
  try {
    resolve_future(target.future.get(), ok, value);
  } catch (nb::python_error& e) {
    e.restore();
    PyErr_WriteUnraisable(target.future.get().ptr());
  }
}

void abort_on_cancel(const LoopFuture& target, rt::AbortHandle handle) {
  nb::object callback = nb::cpp_function(
      [handle](nb::handle future) {
        nb::object cancelled = nb::steal(PyObject_CallMethod(future.ptr(), "cancelled", nullptr));
        if (cancelled.is_valid() && PyObject_IsTrue(cancelled.ptr())) handle.abort();
        PyErr_Clear();
      },
      nb::name("_vornex_cancel_task"));
  nb::object added = nb::steal(PyObject_CallMethod(target.future.get().ptr(), "add_done_callback", "O", callback.ptr()));
  if (!added.is_valid()) throw nb::python_error();
}

}  // namespace vornex::py::detail

namespace vornex::py {

rt::Semaphore& plain_call_turns() {
  static auto* turns = new rt::Semaphore(64);  // never freed: permits may be returned at exit
  return *turns;
}

}  // namespace vornex::py
