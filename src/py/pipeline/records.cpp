// PipelineSnapshot, ActiveWorkflowSnapshot, StageResult, PipelineResult and the PipelineState view:
// each getter builds new Python objects from the engine record. Run values are the program's own
// data that a caller chose to load, so their pickled-value markers are trusted.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/engine_registry.h"
#include "py/llm/token_usage.h"
#include "py/pipeline/classes.h"
#include "serde/timestamp.h"

namespace vornex::py {

// Exposes pipeline snapshots, results and the in-callback state to Python as classes whose
// properties convert engine data when they are read. Each declare() binds one class, and the run
// values it hands out go through value_to_py with a session registry. Results wrap the registry of
// their own run with registry_port, which maps a null registry to a null port; snapshots pass
// null, and the state view carries the one it was given. Only the state view reaches its data
// through a pointer with a limited life, so its data getters go through live_state first.
RegistryPtr registry_port(const std::shared_ptr<core::SessionRefRegistry>& registry) {
  if (!registry) return nullptr;
  return std::make_shared<EngineSessionRegistry>(registry);
}

namespace {

// The JSON helpers return the engine error instead of raising it; turning it into a Python
// exception is left to the bind layer that wraps them.
template <typename T>
using Res = std::expected<T, pipeline::PipelineError>;

// Getters convert run values through this one function, so that a change in how they are decoded
// reaches snapshots, results and the state view alike.
nb::object value_to_py(const json::Value& value, const RegistryPtr& registry) {
  return json_to_py_in(value, registry, Markers::Trusted);
}

// Collects the entries into one JSON object and converts that once, so an empty store still goes
// through as an object rather than as null.
nb::object shared_state_to_py(const pipeline::SharedState& shared, const RegistryPtr& registry) {
  json::Value object = json::Value::object();
  for (const auto& [key, value] : shared) object[key] = value;
  return value_to_py(object, registry);
}

nb::object stage_results_to_py(const std::vector<pipeline::StageResult>& results,
                               const RegistryPtr& registry) {
  nb::list out;
  // The registry travels with each stage result because its output is not converted here but
  // later, when Python reads the output property.
  for (const auto& r : results) out.append(new_class_object(PyStageResult{r, registry}));
  return out;
}

std::string optional_name(const std::optional<std::string>& name) {
  return debug_optional(name, [](const std::string& n) { return quoted_form(n); });
}

// --- PipelineSnapshot
// -------------------------------------------------------------------------------

Res<PyPipelineSnapshot> snapshot_from_json(std::string json) {
  // The error has to be handled before the snapshot is dereferenced, as an expected that holds an
  // error has no value to move out.
  auto snapshot = pipeline::pipeline_snapshot_from_json(json);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return PyPipelineSnapshot{std::move(*snapshot)};
}
Res<std::string> snapshot_to_json(const PyPipelineSnapshot& s) {
  return pipeline::pipeline_snapshot_to_json(s.value);
}
Res<std::string> snapshot_to_json_pretty(const PyPipelineSnapshot& s) {
  return pipeline::pipeline_snapshot_to_json_pretty(s.value);
}

// --- PipelineState
// ----------------------------------------------------------------------------------

const pipeline::PipelineState& live_state(const PyPipelineState& s) {
  // The flag is tested before the pointer is followed: a Python callback may keep the object after
  // it returns, and the flag is what turns later use into a RuntimeError. Keep the returned
  // reference within the current call, and call this again for each access.
  if (!s.live->load(std::memory_order_acquire))
    raise_py(PyExc_RuntimeError,
             "PipelineState is only valid during the callback call that received it");
  return *s.state;
}

nb::object state_get(const PyPipelineState& s, std::string key) {
  // The engine answers a missing key with a null pointer, which becomes None instead of a
  // KeyError. The value is converted inside the same call, so the pointer is not kept beyond it.
  const json::Value* v = live_state(s).get(key);
  return v ? value_to_py(*v, s.registry) : nb::none();
}
nb::object state_stage_result(const PyPipelineState& s, std::string name) {
  const json::Value* v = live_state(s).stage_result(name);
  return v ? value_to_py(*v, s.registry) : nb::none();
}

}  // namespace

// These getters pass a null registry, unlike those of PipelineResult, which wrap the session
// registry of their run. A snapshot restored by from_json offers the same properties as a captured
// one, since both are the same wrapper type.
void PyClass<PyPipelineSnapshot>::declare(nb::class_<PyPipelineSnapshot>& cls) {
  using S = PyPipelineSnapshot;
  cls.def_prop_ro(
      "pipeline_name", [](const S& s) { return s.value.pipeline_name; },
      "The name of the pipeline.");
  cls.def_prop_ro(
      "run_id", [](const S& s) { return s.value.run_id.to_string(); },
      "Unique identifier for this pipeline run.");
  cls.def_prop_ro(
      "timestamp", [](const S& s) { return serde::to_rfc3339_offset(s.value.timestamp); },
      "When the snapshot was captured (ISO 8601 string).");
  cls.def_prop_ro(
      "current_stage_index", [](const S& s) { return s.value.current_stage_index; },
      "Index of the stage that was executing (or about to execute) when\nthe pipeline was paused.");
  // The null registry is stored in each StageResult made here, so reading output on one of them
  // later also converts without a registry.
  cls.def_prop_ro(
      "completed_stages",
      [](const S& s) { return stage_results_to_py(s.value.completed_stages, nullptr); },
      "Results from stages that completed before the pause.");
  cls.def_prop_ro(
      "active_snapshots",
      [](const S& s) {
        // A new list is built on every read. Appending to it in Python leaves the snapshot
        // unchanged, and code that loops over it often should keep the list.
        nb::list out;
        for (const auto& a : s.value.active_snapshots)
          out.append(new_class_object(PyActiveWorkflowSnapshot{a}));
        return out;
      },
      "Snapshots of workflows that were actively executing when the pause\nsignal arrived.");
  cls.def_prop_ro(
      "input", [](const S& s) { return value_to_py(s.value.input, nullptr); },
      "The original pipeline input.");
  cls.def_prop_ro(
      "shared_state", [](const S& s) { return shared_state_to_py(s.value.shared_state, nullptr); },
      "The shared key/value state at pause time, as a Python dict.");
  bind::method<&snapshot_to_json>(cls, "to_json",
                                  "to_json($self)\n--\n\nSerialize the snapshot to a JSON string.");
  bind::method<&snapshot_to_json_pretty>(
      cls, "to_json_pretty",
      "to_json_pretty($self)\n--\n\nSerialize the snapshot to a pretty-printed JSON string.");
  bind::static_method<&snapshot_from_json>(
      cls, "from_json", nb::arg("json"),
      "from_json(json)\n--\n\nDeserialize a snapshot from a JSON string.");
  // Shows how many stages completed, not their contents, so large outputs stay out of logs. With
  // index 2 and two finished stages the text ends in "current_stage_index=2, completed_stages=2)".
  cls.def("__repr__", [](const S& s) {
    return "PipelineSnapshot(pipeline_name=" + quoted_form(s.value.pipeline_name) +
           ", current_stage_index=" + std::to_string(s.value.current_stage_index) +
           ", completed_stages=" + std::to_string(s.value.completed_stages.size()) + ")";
  });
}

void PyClass<PyActiveWorkflowSnapshot>::declare(nb::class_<PyActiveWorkflowSnapshot>& cls) {
  using A = PyActiveWorkflowSnapshot;
  cls.def_prop_ro(
      "stage_name", [](const A& a) { return a.value.stage_name; },
      "The name of the stage that owns this workflow.");
  cls.def_prop_ro(
      "branch_name", [](const A& a) { return a.value.branch_name; },
      "For parallel stages, the name of the specific branch.\n`None` for sequential stages.");
  cls.def(
      "workflow_snapshot_json",
      [](const A& a) {
        // Serialises anew on every call. The failure is turned into a ValueError by hand because
        // this lambda returns a plain string, not an expected, and the check must come before the
        // dereference below.
        auto text = core::workflow_snapshot_to_json(a.value.workflow_snapshot);
        if (!text) raise_py(PyExc_ValueError, text.error().message());
        return *text;
      },
      "workflow_snapshot_json($self)\n--\n\nWorkflow snapshot serialized as a JSON string.");
  cls.def("__repr__", [](const A& a) {
    // The branch goes through optional_name, so a sequential stage without a branch still prints a
    // well-formed field.
    return "ActiveWorkflowSnapshot(stage_name=" + quoted_form(a.value.stage_name) +
           ", branch_name=" + optional_name(a.value.branch_name) + ")";
  });
}

void PyClass<PyStageResult>::declare(nb::class_<PyStageResult>& cls) {
  using R = PyStageResult;
  cls.def_prop_ro(
      "name", [](const R& r) { return r.value.name; }, "The name of the stage.");
  // Conversion happens at each read, with the registry stored beside the result, so two reads
  // convert the output twice.
  cls.def_prop_ro(
      "output", [](const R& r) { return value_to_py(r.value.output, r.registry); },
      "The output produced by the stage's workflow.");
  cls.def_prop_ro(
      "skipped", [](const R& r) { return r.value.skipped; },
      "Whether the stage was skipped due to its condition returning `False`.");
  cls.def_prop_ro(
      "duration_ms", [](const R& r) { return r.value.duration_ms; },
      "How long the stage took to execute, in milliseconds.");
  // The optional is tested before it is dereferenced. None means that no usage was recorded, which
  // differs from a usage object whose counts are zero.
  cls.def_prop_ro(
      "usage",
      [](const R& r) { return r.value.usage ? token_usage_to_py(*r.value.usage) : nb::none(); },
      "Token usage attributed to this stage (summed from `UsageEvent`s\nemitted while the stage "
      "was running). `None` "
      "when no usage events\nwere observed for this stage.");
  // The optional is returned as it is; the nanobind optional caster included above turns an empty
  // one into None.
  cls.def_prop_ro(
      "cost_usd", [](const R& r) { return r.value.cost_usd; },
      "USD cost attributed to this stage, summed from `UsageEvent::cost_usd`\nvalues. `None` when "
      "no usage "
      "events reported a cost.");
  // The flag prints as lower-case true or false, not as Python's True or False, which matters to
  // anything that compares this text.
  cls.def("__repr__", [](const R& r) {
    return "StageResult(name=" + quoted_form(r.value.name) +
           ", skipped=" + (r.value.skipped ? "true" : "false") +
           ", duration_ms=" + std::to_string(r.value.duration_ms) + ")";
  });
}

void PyClass<PyPipelineResult>::declare(nb::class_<PyPipelineResult>& cls) {
  using R = PyPipelineResult;
  cls.def_prop_ro(
      "pipeline_name", [](const R& r) { return r.value.pipeline_name; },
      "The name of the pipeline.");
  cls.def_prop_ro(
      "run_id", [](const R& r) { return r.value.run_id.to_string(); },
      "Unique identifier for this pipeline run.");
  // A port is made for each read from the run's own session_refs. A run without a registry gives a
  // null port, and the conversion then gets the same null that snapshots pass.
  cls.def_prop_ro(
      "final_output",
      [](const R& r) {
        return value_to_py(r.value.final_output, registry_port(r.value.session_refs));
      },
      "The output of the last stage (the pipeline's final result).");
  cls.def_prop_ro(
      "stage_results",
      [](const R& r) {
        return stage_results_to_py(r.value.stage_results, registry_port(r.value.session_refs));
      },
      "Results from every stage, in execution order.");
  cls.def_prop_ro(
      "shared_state",
      [](const R& r) {
        return shared_state_to_py(r.value.shared_state, registry_port(r.value.session_refs));
      },
      "The shared key/value state at completion time, as a Python dict.");
  // The total is not optional, so it yields a usage object even for a run without usage events,
  // whereas usage on a single stage may be None.
  cls.def_prop_ro(
      "usage_total", [](const R& r) { return token_usage_to_py(r.value.usage_total); },
      "Total token usage aggregated across every stage's emitted\n`UsageEvent`s.");
  cls.def_prop_ro(
      "cost_total_usd", [](const R& r) { return r.value.cost_total_usd; },
      "Total cost in USD aggregated across every stage's emitted\n`UsageEvent::cost_usd` values.");
  cls.def("__repr__", [](const R& r) {
    return "PipelineResult(pipeline_name=" + quoted_form(r.value.pipeline_name) +
           ", run_id=" + r.value.run_id.to_string() +
           ", stage_count=" + std::to_string(r.value.stage_results.size()) + ")";
  });
}

// A new getter that touches the engine state must fetch it through live_state; reading the pointer
// directly would skip the check that the callback is still running.
void PyClass<PyPipelineState>::declare(nb::class_<PyPipelineState>& cls) {
  using S = PyPipelineState;
  cls.def_prop_ro(
      "input", [](const S& s) { return value_to_py(live_state(s).input(), s.registry); },
      "The original pipeline input.");
  bind::method<&state_get>(
      cls, "get", nb::arg("key"),
      "get($self, key)\n--\n\nGet a value from the shared key/value store. Returns `None` if "
      "not set.");
  bind::method<&state_stage_result>(
      cls, "stage_result", nb::arg("name"),
      "stage_result($self, name)\n--\n\nGet the output of a specific completed stage by "
      "name.\nReturns `None` if the stage has not yet completed.");
  // Bound as a method, so Python needs the parentheses: state.last_result(), but state.input.
  cls.def(
      "last_result",
      [](const S& s) { return value_to_py(live_state(s).last_result(), s.registry); },
      "last_result($self)\n--\n\nThe output of the most recently completed stage, or the "
      "original\npipeline input "
      "if no stages have completed yet.");
  // The total is read from the live state at each access, so a later stage's callback can see a
  // larger figure than an earlier one.
  cls.def_prop_ro(
      "usage_total", [](const S& s) { return token_usage_to_py(live_state(s).usage_total()); },
      "Token-usage rollup for the pipeline run so far.\n\nSums every `UsageEvent` emitted on the "
      "workflow event streams\nacross every stage that has completed at the moment of the read.");
  cls.def_prop_ro(
      "cost_total_usd", [](const S& s) { return live_state(s).cost_total_usd(); },
      "USD cost rollup for the pipeline run so far.\n\nSums `UsageEvent::cost_usd` across every "
      "stage "
      "that has completed\nat the moment of the read.");
  // Leaves the engine state alone and skips live_state, so printing or logging an object kept
  // after its callback does not raise.
  cls.def("__repr__", [](const S&) { return std::string("PipelineState(...)"); });
}

namespace {
// The constant exists for its initialiser, which runs during static initialisation and hands over
// the table. The entries are getter addresses, so no Python object is made at this point. A new
// class needs a row here as well as its declare().
const bool registered = register_additions({
    {"PipelineSnapshot", &class_getter<PyPipelineSnapshot>},
    {"PipelineResult", &class_getter<PyPipelineResult>},
    {"StageResult", &class_getter<PyStageResult>},
    {"ActiveWorkflowSnapshot", &class_getter<PyActiveWorkflowSnapshot>},
    {"PipelineState", &class_getter<PyPipelineState>},
});
}  // namespace

}  // namespace vornex::py
