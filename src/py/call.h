// Calls from engine-side code into Python callables and objects. Each takes the
// interpreter lock as held, never prints or swallows an exception, and returns the
// result or the raised exception as a value.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/pyerr.h"
#include "py/py_ref.h"

namespace vornex::py {

/// `inspect.isawaitable(obj)` through the function kept for the process (`LazyImport`); raises
/// what it raises.
bool is_awaitable(nb::handle obj);
/// The `asyncio` module, kept for the process (borrowed); raises when it cannot be imported.
nb::handle asyncio_module();

/// Calls `callable(arg)`; the argument reference is taken over.
PyResult<> py_call_one_arg(nb::handle callable, nb::object arg);
/// Calls `callable(text)` with a new str.
PyResult<> py_call_one_arg(nb::handle callable, std::string_view text);
/// Calls `callable(first, second)`; both references are taken over.
PyResult<> py_call_two_args(nb::handle callable, nb::object first, nb::object second);
/// A new tuple holding the objects in order.
nb::object pytuple_from_vec(std::vector<nb::object> items);

/// Looks up `name` on `obj` and calls it with the tuple's items; no call when the lookup
/// raises.
PyResult<> py_call_method_tuple(nb::handle obj, const char* name, nb::object args);
/// `obj.restore()`.
PyResult<> py_call_restore(nb::handle obj);
/// `module.issubclass(cls, base)`.
PyResult<> py_call_issubclass(nb::handle module, nb::handle cls, nb::handle base);
/// Sets `obj.name` to the text, or None when absent.
PyResult<void> py_setattr_optional_str(nb::handle obj, const char* name, std::optional<std::string> text);

/// Reports download progress to a Python callback: the `on_progress` method of a
/// `ProgressCallback` instance, or the callable itself. Called from any thread but a
/// runtime worker (it takes the interpreter lock: report from a blocking-pool thread); the
/// outcome of the call is dropped silently.
class PyHostProgressCallback {
 public:
  PyHostProgressCallback(PyRef callback, bool is_callback_object)
      : callback_(std::move(callback)), is_callback_object_(is_callback_object) {}

  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) const;

 private:
  PyRef callback_;
  bool is_callback_object_;
};

}  // namespace vornex::py
