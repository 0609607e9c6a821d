// The storage tiers behind `Context.set` / `Context.get` and the namespaces: typed state objects,
// raw bytes, faithful JSON, pickles and live objects.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

#include "core/context.h"

namespace vornex::py::storage {

namespace nb = nanobind;

/// Stores `value` under `key` by the first tier that keeps it faithfully; what the key held
/// before, in any tier, is removed in the same locked section as the final write.
void store_value(const core::Context& context, const std::string& key, nb::handle value);

/// The value stored under `key` (a typed object rebuilt, JSON converted, a pickle loaded, a
/// live object itself), or None when nothing is stored.
nb::object load_value(const core::Context& context, const std::string& key);

/// Stores `data` as raw bytes under `key`, removing what the key held in the other tiers.
void store_bytes(const core::Context& context, const std::string& key, core::Bytes data);

/// Keeps `value` itself under `key` as a live object, removing what the key held in the other tiers.
void store_object(const core::Context& context, const std::string& key, nb::handle value);

/// The live Python object under `key`, or an invalid handle when there is none.
nb::object load_object(const core::Context& context, const std::string& key);

/// `VornexState`'s type object (borrowed), created on first use; null with an error set on failure.
PyObject* vornex_state_type();

}  // namespace vornex::py::storage
