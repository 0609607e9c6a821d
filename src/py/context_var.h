// A process-wide `contextvars.ContextVar` whose default is None, made on first use.
#pragma once

#include <nanobind/nanobind.h>

#include "py/gil_once.h"

namespace vornex::py {

/// One `contextvars.ContextVar(name, default=None)`, made under the interpreter lock the first time
/// it is asked for and kept for the life of the process.
class ContextVarSlot {
 public:
  explicit ContextVarSlot(const char* name) : name_(name) {}

  /// The variable (borrowed), or nullptr with a Python error set when it could not be made.
  PyObject* get() {
    once_.run([this] {
      namespace nb = nanobind;
      nb::object module = nb::steal(PyImport_ImportModule("contextvars"));
      if (!module.is_valid()) return false;
      nb::object cls = nb::steal(PyObject_GetAttrString(module.ptr(), "ContextVar"));
      if (!cls.is_valid()) return false;
      nb::object args = nb::steal(Py_BuildValue("(s)", name_));
      nb::object kwargs = nb::steal(Py_BuildValue("{sO}", "default", Py_None));
      if (!args.is_valid() || !kwargs.is_valid()) return false;
      var_ = PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr());
      return var_ != nullptr;
    });
    return var_;
  }

 private:
  const char* name_;
  GilOnce once_;
  PyObject* var_ = nullptr;
};

}  // namespace vornex::py
