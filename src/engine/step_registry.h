// The process-wide step-builder registry: native step builders found by step id, so that a workflow can be
// assembled from step ids alone.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/workflow.h"

namespace vornex::engine {

/// Builds a new registration of one step each time it is called.
using StepBuilder = StepRegistration (*)();

/// Registers `builder` under `step_id` (a string of process lifetime), replacing an earlier builder of that id.
void register_step_builder(std::string_view step_id, StepBuilder builder);

/// A new registration from the builder registered under `step_id`; nothing when none is. The builder runs
/// outside the registry's locks.
std::optional<StepRegistration> lookup_step_builder(std::string_view step_id);

/// The ids of every registered builder, in no particular order.
std::vector<std::string_view> registered_step_ids();

}  // namespace vornex::engine
