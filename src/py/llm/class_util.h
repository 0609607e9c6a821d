// Small helpers shared by the LLM data classes.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "py/convert.h"
#include "py/extract.h"

namespace vornex::py {

/// The JSON of a value headed for a model or provider (tool arguments and schemas, payloads,
/// response formats, metadata): the outbound conversion, tuples becoming arrays and a value
/// without a JSON form refused with a TypeError that starts with `name`. Neither pickled values
/// nor registry references belong in a document a provider reads, and a dict shaped like a
/// marker is refused, so every marker in a value stays the module's own.
inline json::Value llm_json(nb::handle value, std::string_view name) {
  return py_to_json_outbound(value, name);
}

/// A `dict` (subclasses included) argument, the type error naming `dict` otherwise.
struct DictArg {
  nb::handle object;
};

template <>
struct Extract<DictArg> {
  static DictArg load(nb::handle h) {
    if (!PyDict_Check(h.ptr())) raise_type_error(h, "dict");
    return {h};
  }
  static DictArg pass(DictArg d) { return d; }
  static std::string stub() { return "dict[str, Any]"; }
};

/// A type object argument (any class), the type error naming `type` otherwise.
struct TypeArg {
  nb::handle object;
};

template <>
struct Extract<TypeArg> {
  static TypeArg load(nb::handle h) {
    if (!PyType_Check(h.ptr())) raise_type_error(h, "type");
    return {h};
  }
  static TypeArg pass(TypeArg t) { return t; }
  static std::string stub() { return "type"; }
};

}  // namespace vornex::py
