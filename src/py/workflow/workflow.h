// Workflow definitions from Python: `Workflow`, `WorkflowBuilder`, the sub-workflow step classes and the
// build of an engine workflow from them.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/workflow.h"
#include "py/class_glue.h"
#include "py/loop_dispatch.h"
#include "py/py_ref.h"

namespace vornex::py {

/// The settings a workflow carries into each of its runs.
struct WorkflowSettings {
  // Held as a plain number of seconds, while `step_timeout` is an engine::Duration, so the two
  // can't be assigned or compared without a conversion.
  std::optional<double> timeout;  // seconds; none: the run has no time-out
  std::optional<engine::Duration> step_timeout;
  // Shared and const: several holders can point at one configuration, and none can change it
  // through this pointer. It starts as null, which stands for no workflow-level retry
  // configuration.
  std::shared_ptr<const core::RetryConfig> retry_config;
  // This default and the next one are also promised in the docstring of `Workflow` below, so a
  // change here needs the same change there.
  bool auto_publish_events = true;
  core::SessionPausePolicy session_pause_policy = core::SessionPausePolicy::PickleOrError;
  // Nothing in this struct ties the store to the flag below: a store may be set while the flag is
  // still off, and then no checkpoint is saved after steps.
  PyRef checkpoint_store;              // any object; used when checkpoint_after_step is on
  bool checkpoint_after_step = false;  // save a checkpoint through the store after every step
};

// The definition shared by `Workflow` and the builder's draft. Steps are kept in three lists by
// kind, and a PyRef doesn't say which Python class it holds, so the compiler won't notice an
// object put into the wrong list. The class named beside each list is a rule for the code that
// fills it.
struct PyWorkflow {
  std::string name;
  std::vector<PyRef> steps;              // _StepWrapper
  std::vector<PyRef> subworkflow_steps;  // SubWorkflowStep
  std::vector<PyRef> parallel_steps;     // ParallelSubWorkflowsStep
  WorkflowSettings settings;
};

// Collects settings in a complete PyWorkflow. Since `build` may be called again after more changes
// while earlier workflows keep their settings, a built workflow must not share the draft itself.
struct PyWorkflowBuilder : Borrowable {
  // The 300 seconds don't come from this declaration, which leaves `timeout` empty as
  // WorkflowSettings does. They have to be assigned when a builder is made.
  PyWorkflow draft;  // settings.timeout starts at 300 seconds
};

// The step's name is also part of the parent's event flow. A step named "fetch" yields an event
// named "fetch::output", so renaming the step renames the event that later steps must accept.
struct PySubWorkflowStep {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<engine::Duration> timeout;
  // A reference to the Python object and not a nested PyWorkflow, so one child workflow can serve
  // several steps.
  PyRef workflow;  // Workflow
  std::shared_ptr<const core::RetryConfig> retry_config;
};

// Groups branches under one step with a single pair of accepts and emits lists. Each branch is a
// complete SubWorkflowStep and so carries its own name, time-out and retry configuration.
struct PyParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::vector<PyRef> branches;  // SubWorkflowStep
  // A step whose strategy is never set waits for its slowest branch.
  engine::JoinStrategy join_strategy = engine::JoinStrategy::WaitAll;
};

/// What an engine workflow is built for: a run needs a step; resuming a snapshot does not (the
/// resumed run then ends with no handler at its first routed event).
enum class WorkflowUse : std::uint8_t { Run, Resume };

/// A fresh engine workflow from the definition's current state (interpreter lock held).
engine::Result<engine::Workflow> build_engine_workflow(
    const PyWorkflow& workflow, const std::shared_ptr<const TaskLocals>& locals,
    WorkflowUse use = WorkflowUse::Run);

template <>
struct PyClass<PyWorkflow> {
  static constexpr const char* name = "Workflow";
  // The first line follows CPython's convention for signatures in docstrings: text of the form
  // "Workflow(...)" ending in ")", a line "--" and a blank line becomes `__text_signature__`, and
  // the rest becomes `__doc__`. The word before the parenthesis must equal the class name, or the
  // signature stays in the visible text. The other classes below follow the same form.
  static constexpr const char* doc =
      "Workflow(name, steps, timeout=None, session_pause_policy=None, auto_publish_events=None, "
      "retry_config=None)\n"
      "--\n\n"
      "A validated, ready-to-run workflow.\n\n"
      "Constructed from a name and a list of step wrappers created with the ``@step``\n"
      "decorator::\n\n"
      "    wf = Workflow(\"hello\", [greet])\n"
      "    handler = await wf.run(name=\"Ada\")\n"
      "    result = await handler.result()\n\n"
      "Args:\n"
      "    name: the workflow's name, recorded in every run's metadata and snapshots.\n"
      "    steps: the steps made with ``@step``, in any order (sub-workflow steps go through\n"
      "        ``WorkflowBuilder``).\n"
      "    timeout: the time limit of each run, in seconds; ``None`` (the default) sets no limit.\n"
      "        A paused run, or one waiting for input, keeps counting against it; a run that\n"
      "        exceeds it fails with ``TimeoutError``.\n"
      "    session_pause_policy: what a pause or snapshot does with live objects the run holds\n"
      "        (``SessionPausePolicy``; default ``PickleOrError``).\n"
      "    auto_publish_events: whether the run also publishes its lifecycle events (an event\n"
      "        routed, a step started or completed: type \"vornex::lifecycle\") on the stream\n"
      "        of ``WorkflowHandler.stream_events``; default True.\n"
      "    retry_config: the workflow-level ``RetryConfig`` (delays in milliseconds), by which\n"
      "        sub-workflow steps retry their child runs. Model calls made in a step are not\n"
      "        retried by it: give the model its own, ``model.with_retry(config)``.\n\n"
      "A workflow is only a definition: each ``run`` starts an independent run, and\n"
      "``Workflow.resume`` / ``resume_from_checkpoint`` go on with a captured one.\n";
  static void declare(nb::class_<PyWorkflow>& cls);
};
template <>
struct PyClass<PyWorkflowBuilder> {
  static constexpr const char* name = "WorkflowBuilder";
  // The defaults listed in this text are set elsewhere (the 300 seconds on the builder's draft,
  // the others in WorkflowSettings), so they have to be kept in step by hand.
  static constexpr const char* doc =
      "WorkflowBuilder(name)\n--\n\n"
      "Fluent builder for a [`Workflow`].\n\n"
      "Each configuration method returns the builder itself so that calls chain;\n"
      "``build`` produces a ready-to-run ``Workflow``::\n\n"
      "    wf = WorkflowBuilder(\"hello\").step(greet).timeout(60).build()\n\n"
      "A new builder has a run time-out of 300 seconds (``no_timeout`` removes it), lifecycle\n"
      "publishing on, no per-step time-out, no retry configuration and no checkpointing. Only\n"
      "the builder adds sub-workflow steps, a per-step time-out and checkpoints after each step\n"
      "(``checkpoint_store`` with ``checkpoint_after_step(True)``). ``build`` may be called again\n"
      "after more changes; earlier workflows keep their settings.\n";
  static void declare(nb::class_<PyWorkflowBuilder>& cls);
};
template <>
struct PyClass<PySubWorkflowStep> {
  static constexpr const char* name = "SubWorkflowStep";
  static constexpr const char* doc =
      "SubWorkflowStep(name, accepts, emits, workflow, timeout=None, retry_config=None)\n--\n\n"
      "A workflow step that delegates to another `Workflow`.\n\n"
      "The parent's event loop runs the child with the triggering event's JSON form as its\n"
      "input and wraps the child's ``StopEvent.result`` into a ``DynamicEvent`` named\n"
      "``\"<step_name>::output\"``.";
  static void declare(nb::class_<PySubWorkflowStep>& cls);
};
template <>
struct PyClass<PyParallelSubWorkflowsStep> {
  static constexpr const char* name = "ParallelSubWorkflowsStep";
  static constexpr const char* doc =
      "ParallelSubWorkflowsStep(name, accepts, emits, branches, join_strategy=None)\n--\n\n"
      "Fan out into multiple parallel sub-workflow branches.\n\n"
      "Each branch is a ``SubWorkflowStep`` run concurrently; ``join_strategy`` says whether the\n"
      "parent waits for all branches (``JoinStrategy.WaitAll``) or only the first to complete\n"
      "(``JoinStrategy.FirstCompletes``).";
  static void declare(nb::class_<PyParallelSubWorkflowsStep>& cls);
};

}  // namespace vornex::py
