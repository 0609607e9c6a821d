// The Python classes of session references: `SessionRefRegistry`, `RegistryKey`, `RemoteRefDescriptor`
// and `RefLifetime`, and what other classes need of them.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>

#include "core/session_ref.h"
#include "py/class_glue.h"
#include "py/session_refs.h"

namespace vornex::py {

/// `SessionRefRegistry`: a share of one engine registry.
struct PySessionRefRegistry {
  std::shared_ptr<core::SessionRefRegistry> registry;
};

/// `RegistryKey`: one UUID.
struct PyRegistryKey {
  RegistryKeyBytes bytes{};
};

/// `RemoteRefDescriptor`: a copy of an engine descriptor.
struct PyRemoteRefDescriptor {
  core::RemoteRefDescriptor value;
};

/// A new `SessionRefRegistry` object sharing `registry` (what `WorkflowResult.session_refs` returns).
nb::object new_session_ref_registry(std::shared_ptr<core::SessionRefRegistry> registry);

/// The registry shared by a `SessionRefRegistry` object; the argument's TypeError for anything else.
std::shared_ptr<core::SessionRefRegistry> session_ref_registry_of(nb::handle obj);

/// The `RefLifetime` member object for `lifetime` (the class attribute itself).
nb::object ref_lifetime_member(core::RefLifetime lifetime);

}  // namespace vornex::py
