// Process-wide event-type tables: the name interner and the event-deserialiser registry.
#pragma once

#include <memory>
#include <string_view>

#include "core/events.h"

namespace vornex::core {

/// Rebuilds a typed event from its JSON form; nothing when the value does not fit.
using EventDeserializerFn = std::unique_ptr<AnyEvent> (*)(json::Value value);

/// A string equal to `name` that stays valid until the process ends.
std::string_view intern_event_type_name(std::string_view name);

/// Makes `fn` the deserialiser of `type_id` (a string of process lifetime), replacing an earlier one.
void register_deserializer(std::string_view type_id, EventDeserializerFn fn);

/// Runs the deserialiser registered under `type_name` on a copy of `value`; nothing when none is or it rejects.
std::unique_ptr<AnyEvent> try_deserialize(std::string_view type_name, const json::Value& value);

}  // namespace vornex::core
