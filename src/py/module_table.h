// The module's public surface: every name it adds, in the one fixed order of addition.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

namespace vornex::py {

enum class Kind { Class, Function, Constant, Alias, Exception };

/// Returns a new reference to the value to add, or null with a Python exception set.
using Getter = PyObject* (*)();

struct Addition {
  std::string_view name;
  Kind kind;
  Getter get;  // null while the feature behind the name is not built
};

/// All additions, in order. Entries without a getter are skipped at import.
std::span<const Addition> module_additions();

/// Appends `name` to the module's `__all__` (creating the list on first use), then
/// sets the attribute. Steals `value`. Returns false with a Python exception set.
bool add_module_attribute(PyObject* module, std::string_view name, PyObject* value);

}  // namespace vornex::py
