// The Python classes of pipelines: stages, the builder and the pipeline, the handler with its
// events and progress, and the snapshot, state and result records.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "py/class_glue.h"
#include "py/event_stream.h"
#include "py/py_ref.h"
#include "py/pyerr.h"
#include "py/to_py.h"
#include "py/workflow/enums.h"
#include "py/workflow/event.h"
#include "runtime/mutex.h"

namespace vornex::py {

// --- stages -------------------------------------------------------------------------------

struct PyStage {
  std::string name;
  PyRef workflow;      // Workflow
  PyRef input_mapper;  // empty when absent
  PyRef condition;     // empty when absent
};

// The branches stay references to the Python `Stage` objects, in the order given, and are not
// turned into engine stages here.
struct PyParallelStage {
  std::string name;
  std::vector<PyRef> branches;  // Stage
  // Applies whenever no strategy is assigned, so a stage built without one waits for all its
  // branches.
  engine::JoinStrategy join_strategy = engine::JoinStrategy::WaitAll;
};

// The name and member list that the `PyEnumMember` template is instantiated with, which makes
// `StageKind` a type of its own among the enums built from that template.
struct StageKindNames {
  static constexpr const char* name = "StageKind";
  // The array size has to grow with the list: too many names for it fail to compile, while too few
  // leave null pointers at the end.
  static constexpr std::array<const char*, 2> members{"Sequential", "Parallel"};
};
using PyStageKind = PyEnumMember<StageKindNames>;

/// One entry of a stage list: a `Stage` or a `ParallelStage`.
struct StageEntry {
  // Says which class `stage` refers to, so it has to be set together with `stage` and read before
  // the reference is cast. The default, false, stands for a plain `Stage`.
  bool parallel = false;
  PyRef stage;
};

/// What `PipelineBuilder` collects and `Pipeline` keeps.
struct PipelineDraft {
  std::string name;
  std::vector<StageEntry> stages;
  // Empty means that no limit per stage was given.
  std::optional<rt::Duration> timeout_per_stage;
  std::optional<rt::Duration> total_timeout;
  // An empty `total_timeout` alone cannot tell a limit that was never set from one set to none;
  // this flag keeps the two apart.
  bool total_timeout_set = false;
  // Const and shared, so copies of a draft can point to one configuration without either changing
  // it under the other. Null is a possible value, which is why `retry_config_set` stands beside
  // it.
  std::shared_ptr<const core::RetryConfig> retry_config;
  bool retry_config_set = false;
  PyRef on_persist;
  PyRef on_persist_json;
};

// Holds the same draft type as `PyPipeline`, so the collected settings can be handed over whole,
// with no field-by-field translation.
struct PyPipelineBuilder : Borrowable {
  PipelineDraft draft;
};

// A type apart from the builder, although the contents match, because each Python class is tied to
// its own C++ type through `PyClass`.
struct PyPipeline : Borrowable {
  PipelineDraft draft;
};

// --- handler, events, progress ------------------------------------------------------------------

using PipelineSlot = rt::Mutex<std::optional<pipeline::PipelineHandler>>;
using PipelineEvents = SharedEventStream<pipeline::PipelineEvent>;

// The stream and the registry stand beside the slot and not inside it. `result()` and `pause()`
// empty the slot, yet `stream_events()` still works afterwards because it reads only these two
// members.
struct PyPipelineHandler {
  // Each call copies this pointer into its coroutine, so the slot lives on even if Python drops
  // the handler while the call is still waiting.
  std::shared_ptr<PipelineSlot> inner;
  PipelineEvents events;
  std::shared_ptr<core::SessionRefRegistry> registry;
};

// Holds its own copies of the stream and the registry and no link to the handler, so iteration can
// go on after the handler object is gone.
struct PyPipelineEventStream {
  PipelineEvents events;
  std::shared_ptr<core::SessionRefRegistry> registry;
};

// Keeps the event taken apart into type name and payload. The `event` property puts a Python
// `Event` together from these on every read.
struct PyPipelineEvent {
  std::string stage_name;
  // Empty for an event of a sequential stage; Python then sees None.
  std::optional<std::string> branch_name;
  // The id as text, converted once when the event is handed to Python.
  std::string workflow_run_id;
  std::string event_type;
  json::Value payload;
  // Passed on to the `Event` that the property builds, so that markers in the payload can still be
  // looked up.
  RegistryPtr registry;
};

// A copy of the figures at the time of the call; it does not follow the run, so new figures need a
// new `progress()` call.
struct PyProgressSnapshot {
  pipeline::ProgressSnapshot value;
};

// --- records
// --------------------------------------------------------------------------------------

struct PyPipelineSnapshot {
  // Held by value, so it stays whole after the handler it came from has been consumed.
  pipeline::PipelineSnapshot value;
};
struct PyActiveWorkflowSnapshot {
  pipeline::ActiveWorkflowSnapshot value;
};
struct PyStageResult {
  pipeline::StageResult value;
  RegistryPtr registry;  // where the markers in the output live (none for a snapshot's results)
};
struct PyPipelineResult {
  pipeline::PipelineResult value;
};
/// A view of a run's state for one condition or input-mapper call; it refuses every read once the
/// call returned.
struct PyPipelineState {
  pipeline::StatePtr state;
  // Shared, so that the code running the callback can clear it while Python still keeps the view,
  // and atomic because reads and the clearing may come from different threads.
  std::shared_ptr<std::atomic<bool>> live;
  RegistryPtr registry;
};

/// The Python exception of a pipeline error: `PipelineError` with the error's display text.
inline PendingError pipeline_error_to_pyerr(const pipeline::PipelineError& error) {
  return PendingError::of(Exc::PipelineException, error.message());
}

// Lets generic code turn a pipeline error into a Python one by its type alone. It goes through
// `pipeline_error_to_pyerr`, as the handler's methods do, so the exception class and text are the
// same on both routes.
template <>
struct ErrorToPy<pipeline::PipelineError> {
  static PendingError convert(const pipeline::PipelineError& e) {
    return pipeline_error_to_pyerr(e);
  }
};

/// The registry port of an engine registry, or none.
RegistryPtr registry_port(const std::shared_ptr<core::SessionRefRegistry>& registry);

/// The Python handler of a run that just started (interpreter lock held).
nb::object new_pipeline_handler(pipeline::PipelineHandler handler);

// Specializations of `PyClass` have to be declared before the first use that would instantiate the
// general template, so they stand in this header, where every file that uses the classes sees
// them.
template <>
struct PyClass<PyStage> {
  static constexpr const char* name = "Stage";
  // CPython cuts the text at the `--` line: the part before it becomes the signature that
  // `inspect` shows, the rest the docstring. The signature has to begin with the class name, so
  // renaming the class means changing both strings.
  static constexpr const char* doc =
      "Stage(name, workflow, input_mapper=None, condition=None)\n--\n\n"
      "A single sequential stage in a pipeline.\n\n"
      "Wraps a `Workflow` with optional input mapping and conditional execution.\n\n"
      "Example:\n"
      "    >>> ingest = Workflow(\"ingest\", [extract_step])\n"
      "    >>> stage = Stage(name=\"ingest\", workflow=ingest)";
  static void declare(nb::class_<PyStage>& cls);
};
template <>
struct PyClass<PyParallelStage> {
  static constexpr const char* name = "ParallelStage";
  static constexpr const char* doc =
      "ParallelStage(name, branches, join_strategy=None)\n--\n\n"
      "A parallel stage running multiple branches concurrently.\n\n"
      "Each branch is a [`Stage`]. All branches start simultaneously and the\n"
      "`join_strategy` determines how results are collected.\n\n"
      "Example:\n"
      "    >>> parallel = ParallelStage(\n"
      "    ...     name=\"fanout\",\n"
      "    ...     branches=[stage_a, stage_b, stage_c],\n"
      "    ...     join_strategy=JoinStrategy.WaitAll,\n"
      "    ... )";
  static void declare(nb::class_<PyParallelStage>& cls);
};
template <>
struct PyClass<PyStageKind> {
  // Repeats `StageKindNames::name`; the two literals have to be changed together.
  static constexpr const char* name = "StageKind";
  static constexpr const char* doc = "A stage in a pipeline -- either sequential or parallel.";
  // Defined here in full, as the shared `declare_enum` does the work and the members come from
  // `StageKindNames`.
  static void declare(nb::class_<PyStageKind>& cls) { declare_enum(cls); }
};
template <>
struct PyClass<PyPipelineBuilder> {
  static constexpr const char* name = "PipelineBuilder";
  static constexpr const char* doc =
      "PipelineBuilder(name)\n--\n\n"
      "Fluent builder for constructing a [`Pipeline`].\n\n"
      "Example:\n"
      "    >>> ingest = Stage(name=\"ingest\", workflow=ingest_wf)\n"
      "    >>> enrich = Stage(name=\"enrich\", workflow=enrich_wf)\n"
      "    >>> pipeline = (\n"
      "    ...     PipelineBuilder(\"etl\")\n"
      "    ...     .stage(ingest)\n"
      "    ...     .stage(enrich)\n"
      "    ...     .timeout_per_stage(60.0)\n"
      "    ...     .build()\n"
      "    ... )";
  static void declare(nb::class_<PyPipelineBuilder>& cls);
};
template <>
struct PyClass<PyPipeline> {
  static constexpr const char* name = "Pipeline";
  // Opens without a signature, unlike the builder's text, because a pipeline is obtained from
  // `build` and not by calling the class.
  static constexpr const char* doc =
      "A validated, ready-to-run pipeline returned by [`PipelineBuilder.build`].\n\n"
      "Execute it with [`Pipeline.start`]. Resume it from a saved snapshot with\n"
      "[`Pipeline.resume`].";
  static void declare(nb::class_<PyPipeline>& cls);
};
template <>
struct PyClass<PyPipelineHandler> {
  static constexpr const char* name = "PipelineHandler";
  static constexpr const char* doc =
      "Handle to a running pipeline.\n\n"
      "Use `result()` to await the final `PipelineResult`, `stream_events()`\n"
      "to iterate over intermediate events, `pause()` to capture a snapshot,\n"
      "`resume_in_place()` to continue a paused pipeline, `snapshot()` to\n"
      "capture state without stopping, or `abort()` to terminate.";
  static void declare(nb::class_<PyPipelineHandler>& cls);
};
template <>
struct PyClass<PyPipelineEventStream> {
  // The underscore marks a class that users are not meant to name: they get instances from
  // `stream_events()`. The same string is used where the class is registered.
  static constexpr const char* name = "_PipelineEventStream";
  static constexpr const char* doc = "Async iterator over streamed pipeline events.";
  static void declare(nb::class_<PyPipelineEventStream>& cls);
};
template <>
struct PyClass<PyPipelineEvent> {
  static constexpr const char* name = "PipelineEvent";
  static constexpr const char* doc =
      "An event emitted by a pipeline stage, tagged with stage/branch\nprovenance.";
  static void declare(nb::class_<PyPipelineEvent>& cls);
};
template <>
struct PyClass<PyProgressSnapshot> {
  static constexpr const char* name = "ProgressSnapshot";
  static constexpr const char* doc =
      "A best-effort, latch-style snapshot of pipeline progress.\n\n"
      "Returned by [`PipelineHandler.progress`] without taking any locks; values\n"
      "may briefly be one stage stale.";
  static void declare(nb::class_<PyProgressSnapshot>& cls);
};
template <>
struct PyClass<PyPipelineSnapshot> {
  static constexpr const char* name = "PipelineSnapshot";
  static constexpr const char* doc =
      "A complete snapshot of a pipeline's state at the moment it was paused.\n\n"
      "Pass it to [`Pipeline.resume`] to continue the pipeline from where it left off.";
  static void declare(nb::class_<PyPipelineSnapshot>& cls);
};
template <>
struct PyClass<PyActiveWorkflowSnapshot> {
  static constexpr const char* name = "ActiveWorkflowSnapshot";
  static constexpr const char* doc =
      "A snapshot of an in-progress workflow within a stage, captured when\na pipeline is paused "
      "mid-stage.";
  static void declare(nb::class_<PyActiveWorkflowSnapshot>& cls);
};
template <>
struct PyClass<PyStageResult> {
  static constexpr const char* name = "StageResult";
  static constexpr const char* doc = "The outcome of a single completed stage.";
  static void declare(nb::class_<PyStageResult>& cls);
};
template <>
struct PyClass<PyPipelineResult> {
  static constexpr const char* name = "PipelineResult";
  static constexpr const char* doc = "The final output of a successfully completed pipeline run.";
  static void declare(nb::class_<PyPipelineResult>& cls);
};
template <>
struct PyClass<PyPipelineState> {
  static constexpr const char* name = "PipelineState";
  static constexpr const char* doc =
      "Read-only view of pipeline state.\n\n"
      "Passed to user-supplied `input_mapper(state)` and `condition(state)`\n"
      "callbacks. The view exposes the original pipeline input, the shared\n"
      "key/value store, and per-stage results.\n\n"
      "Note: the view is only valid during the callback call. Storing it\n"
      "outside of the callback (e.g. on `self`) is not supported.";
  static void declare(nb::class_<PyPipelineState>& cls);
};

}  // namespace vornex::py
