// What the features add to the module, and the one ordered list the module adds them in.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <span>
#include <string_view>

namespace vornex::py {

/// Returns a new reference to the object to add, or null with a Python exception set.
using Getter = PyObject* (*)();

/// One name a feature adds to the module and the getter of its object.
struct Addition {
  std::string_view name;
  Getter get;
};

/// Records a feature's additions. Call it from a namespace-scope initializer in the feature's
/// own folder, next to the code of what it adds:
///
///   const bool registered = register_additions({{"StoredEntry", &class_getter<PyStoredEntry>}});
///
/// Only records names and getters (it runs before the interpreter exists); always returns true.
bool register_additions(std::initializer_list<Addition> additions);

/// Everything the features registered, in no particular order.
std::span<const Addition> registered_additions();

enum class Kind { Class, Function, Constant, Alias, Exception };

/// One row of the order list.
struct OrderEntry {
  Kind kind;
  std::string_view name;
};

/// The module's order of additions (`module_order.tsv`, built into the module).
std::span<const OrderEntry> module_order();

/// Adds each registered addition to `module` in the order of `order`; listed names that nothing
/// registered are skipped. Fails with ImportError, adding nothing, when a registered name is not
/// listed, a name is listed or registered twice, or a getter's object is not of its listed kind.
/// Returns false with a Python exception set.
bool add_in_order(PyObject* module, std::span<const OrderEntry> order,
                  std::span<const Addition> registered);

/// Appends `name` to the module's `__all__` (creating the list on first use), then
/// sets the attribute. Steals `value`. Returns false with a Python exception set.
bool add_module_attribute(PyObject* module, std::string_view name, PyObject* value);

}  // namespace vornex::py
