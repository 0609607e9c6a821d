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
#include "runtime/semaphore.h"

namespace vornex::py {

/// The interpreter event loop and context-variable context current where a run started; step
/// coroutines run there, started by the loop's dispatcher.
struct TaskLocals {
  PyRef loop;
  PyRef context;
  std::shared_ptr<LoopDispatcher> dispatcher;
};

/// The caller's running loop and a copy of its context; raises RuntimeError without a running loop.
std::shared_ptr<const TaskLocals> capture_task_locals();

/// The engine registration of one Python step (interpreter lock held). Fails with `ValidationFailed` for a
/// concurrency limit beyond the limiter's capacity.
engine::Result<engine::StepRegistration> python_step_registration(const PyStepWrapper& wrapper,
                                                                   std::shared_ptr<const TaskLocals> locals,
                                                                   std::optional<engine::Duration> timeout);

/// Turns for calls of plain (not coroutine) Python functions on blocking-pool threads, shared by
/// the whole process: each call holds a thread from start to end, so past this many a call waits
/// for a turn (without a thread) instead of asking the system for thread after thread.
rt::Semaphore& plain_call_turns();

/// "QualName: message" for the exception, or "QualName: <exception str() failed>".
std::string exception_text(nb::handle exception);

}  // namespace vornex::py
