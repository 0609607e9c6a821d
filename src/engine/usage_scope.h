// The usage recorder current on a task, under the engine's names, for code that only passes a
// recorder along.
#pragma once

#include "core/usage_recorder.h"

namespace vornex::engine {

using core::current_usage_recorder;
using core::record_usage;
using core::UsageRecorder;
using core::with_usage_recorder;

}  // namespace vornex::engine
