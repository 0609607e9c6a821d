// Filling the process-wide subscriber's exporter slots from the Python set-ups, with the flush of
// every installed layer at interpreter exit.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/log_layer.h"

namespace vornex::py {

/// How long interpreter exit waits, at most, for the installed layers to send what they hold.
inline constexpr std::chrono::seconds kExitFlushBudget{5};

/// Puts `layer` in `slot` of the process-wide subscriber and returns the layer it replaces; the
/// first call also registers the exit flush with `atexit`. Call with the interpreter lock held.
/// When the exit hook cannot be registered it throws that Python error (`nb::python_error`) and
/// leaves the slot as it was.
std::shared_ptr<log::Layer> install_layer(log::LayerSlot slot, std::shared_ptr<log::Layer> layer);

}  // namespace vornex::py
