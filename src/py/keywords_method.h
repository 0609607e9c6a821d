// Methods that pass their keyword arguments on, their leading parameters positional-only.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <utility>

namespace vornex::py {

namespace nb = nanobind;

/// A method that passes its keyword arguments on, from a function taking the receiver first:
/// declared as a plain function whose receiver and leading parameters are unnamed (`nb::arg()`),
/// so that every keyword, `self` included, reaches the `**kwargs` (a method of the binding
/// library names its receiver `self`). Its docstring opens with a text signature starting
/// "$self", by which the class glue makes it a method.
template <typename Class, typename F, typename... Extra>
void keywords_method(Class& cls, const char* name, F&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::scope(cls), extra...);
  if (PyObject_SetAttrString(cls.ptr(), name, fn.ptr()) < 0) throw nb::python_error();
}

}  // namespace vornex::py
