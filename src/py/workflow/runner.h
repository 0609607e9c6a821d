// Running Python steps inside the engine: the registration built from a `_StepWrapper` and the
// handler that calls the function with a `Context` and an `Event`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "engine/workflow.h"
#include "py/loop_dispatch.h"
#include "py/py_ref.h"
#include "py/workflow/step.h"

namespace vornex::py {

/// The engine registration of one Python step (interpreter lock held). Fails with `ValidationFailed` for a
/// concurrency limit beyond the limiter's capacity.
engine::Result<engine::StepRegistration> python_step_registration(const PyStepWrapper& wrapper,
                                                                   std::shared_ptr<const TaskLocals> locals,
                                                                   std::optional<engine::Duration> timeout);

}  // namespace vornex::py
