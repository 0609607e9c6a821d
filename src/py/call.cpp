// Positional and by-name calls into Python, and the progress adapter.
#include "py/call.h"

#include "py/fatal.h"
#include "py/gil.h"
#include "py/lazy_import.h"

namespace vornex::py {
namespace {

// Calls Python objects from C++ and turns the outcome into a value. The call helpers pass their
// raw result through one function, which fetches the pending exception on null and otherwise takes
// ownership of the new reference. The two helpers built on cached imports throw instead, and the
// progress adapter takes the interpreter lock itself and discards failures.
PyResult<> result_of(PyObject* result) {
  if (result == nullptr) return std::unexpected(PendingError::fetch());
  return nb::steal(result);
}

}  // namespace

bool is_awaitable(nb::handle obj) {
  static LazyImport isawaitable("inspect", "isawaitable");
  PyObject* fn = isawaitable.get();
  if (fn == nullptr) throw nb::python_error();
  PyObject* args[2] = {nullptr, obj.ptr()};
  nb::object result =
      nb::steal(PyObject_Vectorcall(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result.is_valid()) throw nb::python_error();
  // The truth test has three outcomes: -1 means it raised, so it must be separated from false
  // before the comparison with 1.
  int truth = PyObject_IsTrue(result.ptr());
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

nb::handle asyncio_module() {
  static LazyImport asyncio("asyncio");
  PyObject* module = asyncio.get();
  if (module == nullptr) throw nb::python_error();
  return module;
}

PyResult<> py_call_one_arg(nb::handle callable, nb::object arg) {
  // The slot before the first argument lets a bound method prepend its receiver in place.
  PyObject* args[2] = {nullptr, arg.ptr()};
  return result_of(PyObject_Vectorcall(callable.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The explicit length matters because a string_view need not end in a null byte.
PyResult<> py_call_one_arg(nb::handle callable, std::string_view text) {
  return py_call_one_arg(callable, nb::str(text.data(), text.size()));
}

PyResult<> py_call_two_args(nb::handle callable, nb::object first, nb::object second) {
  // Slot 0 is spare room for a receiver, so the count passed below is 2, not 3.
  PyObject* args[3] = {nullptr, first.ptr(), second.ptr()};
  return result_of(PyObject_Vectorcall(callable.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object pytuple_from_vec(std::vector<nb::object> items) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (tuple == nullptr) fatal("could not allocate a tuple");
  for (std::size_t i = 0; i < items.size(); ++i) {
    // SET_ITEM steals the reference, so release() gives up ownership without a decrement; keeping
    // it in the vector would drop the same reference twice.
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release().ptr());
  }
  return nb::steal(tuple);
}

PyResult<> py_call_method_tuple(nb::handle obj, const char* name, nb::object args) {
  nb::object method = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
  if (!method.is_valid()) return std::unexpected(PendingError::fetch());
  // PyObject_Call requires a real tuple here, even for a single argument.
  return result_of(PyObject_Call(method.ptr(), args.ptr(), nullptr));
}

PyResult<> py_call_restore(nb::handle obj) {
  return result_of(PyObject_CallMethod(obj.ptr(), "restore", nullptr));
}

PyResult<> py_call_issubclass(nb::handle module, nb::handle cls, nb::handle base) {
  return result_of(PyObject_CallMethod(module.ptr(), "issubclass", "OO", cls.ptr(), base.ptr()));
}

PyResult<void> py_setattr_optional_str(nb::handle obj, const char* name, std::optional<std::string> text) {
  // Only a missing optional becomes None; an empty string that is present is set as an empty str.
  nb::object value = text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) return std::unexpected(PendingError::fetch());
  return {};
}

void PyHostProgressCallback::on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) const {
  // The lock must be held before the first Python object is made and until the last is released,
  // hence the inner block.
  GilScope gil;
  {
    nb::object done = nb::steal(PyLong_FromUnsignedLongLong(downloaded));
    nb::object all = total ? nb::steal(PyLong_FromUnsignedLongLong(*total)) : nb::none();
    PyObject* result =
        is_callback_object_
            ? PyObject_CallMethod(callback_.get().ptr(), "on_progress", "OO", done.ptr(), all.ptr())
            : PyObject_CallFunctionObjArgs(callback_.get().ptr(), done.ptr(), all.ptr(), nullptr);
    // A failing callback must not stop the download, and nothing is printed.
    if (result == nullptr) PyErr_Clear();
    // The result is null after a failed call, which the X form accepts.
    Py_XDECREF(result);
  }
}

}  // namespace vornex::py
