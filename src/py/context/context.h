// The Python view of a run's context: `Context`, `StateNamespace`, `SessionNamespace`, and what the
// workflow classes need of them (making a `Context` for a step, reading events, rebuilding references).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/events.h"
#include "core/session_ref.h"
#include "py/class_glue.h"

namespace vornex::py {

/// `Context`: one clone of a run's engine context handle.
struct PyContext {
  core::Context context;
};

/// `StateNamespace`: the persistable view of the same handle.
struct PyStateNamespace {
  core::Context context;
};

/// `SessionNamespace`: the live-object view of the same handle.
struct PySessionNamespace {
  core::Context context;
};

/// A new Python `Context` over a clone of `context`: what a Python step receives.
nb::object new_context(const core::Context& context);

/// A new `StateValue` object. `trusted` only for values of the run's own stored state (a snapshot the
/// caller chose to load): their pickled-value markers become objects again on `as_json` / `to_dict`.
nb::object new_state_value(core::StateValue value, bool trusted);
/// A copy of the engine value of a `StateValue` object; the TypeError naming the class for anything else.
core::StateValue state_value_of(nb::handle obj);

/// The pool copy of a type tag; pooled texts live until the process ends.
std::string_view intern_type_tag(std::string_view tag);

/// Rebuilds a Python object from a serialised session reference's framed payload (tag length,
/// tag, data) by its class's `__vornex_deserialize__`. Takes the interpreter lock itself, so never
/// on a runtime worker. Only classes that take part in the serialisation protocol are used.
std::expected<std::shared_ptr<core::SessionRefSerializable>, core::SessionRefError> deserialize_protocol_lookup(
    std::span<const std::uint8_t> payload);

}  // namespace vornex::py
