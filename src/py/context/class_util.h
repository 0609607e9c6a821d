// Small helpers shared by the context classes: final classes and the strict `bytes` argument.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "py/extract.h"

namespace vornex::py {

/// Forbids Python subclasses of a class being declared.
template <typename Class>
void make_final(Class& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
  PyType_Modified(type);
}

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
