// Helpers of the context classes: classes without a constructor and the strict `bytes` argument.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "py/extract.h"

namespace vornex::py {

/// Takes the constructor away: calling the class raises the interpreter's own TypeError
/// ("cannot create '{}' instances"); the module still makes instances internally.
template <typename Class>
void make_uninstantiable(Class& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_new = nullptr;
  type->tp_vectorcall = nullptr;
  if (PyDict_DelItemString(type->tp_dict, "__new__") < 0) PyErr_Clear();
  PyType_Modified(type);
}

namespace detail {
template <typename T, bool AnyArguments>
PyObject* ready_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if constexpr (!AnyArguments) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
      return nullptr;
    }
  }
  try {
    nb::object inst = nb::inst_alloc(reinterpret_cast<PyObject*>(type));
    new (nb::inst_ptr<T>(inst)) T();
    nb::inst_mark_ready(inst);
    return inst.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}
}  // namespace detail

/// Calling the class, or a Python subclass of it, makes a ready instance holding a default `T`
/// before any `__init__` runs, so a subclass whose own `__init__` never calls the base one still
/// has a usable object. With `AnyArguments` the arguments are left to `__init__`; without, any
/// argument is refused ("X() takes no arguments"). `__init__`, if any, is a plain method declared
/// before this is called.
template <bool AnyArguments, typename Class>
void construct_on_new(Class& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_new = &detail::ready_new<typename Class::Type, AnyArguments>;
  type->tp_vectorcall = nullptr;  // calls go through tp_new and tp_init
  // Without an `__init__` of its own the class needs none: the binding library's default (a slot
  // wrapper) would refuse every call, `super().__init__()` included.
  PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
  if (init == nullptr || PyObject_TypeCheck(init, &PyWrapperDescr_Type)) {
    type->tp_init = nullptr;
    if (init != nullptr && PyDict_DelItemString(type->tp_dict, "__init__") < 0) PyErr_Clear();
  }
  PyType_Modified(type);
}

/// An argument that must be a `bytes` object (subclasses included; bytearray refused).
struct BytesArg {
  std::vector<std::uint8_t> data;
};

template <>
struct Extract<BytesArg> {
  static BytesArg load(nb::handle h) {
    if (!PyBytes_Check(h.ptr())) raise_type_error(h, "bytes");
    return BytesArg{extract_bytes(h)};
  }
  static BytesArg pass(BytesArg& b) { return std::move(b); }
  static std::string stub() { return "bytes"; }
};

}  // namespace vornex::py
