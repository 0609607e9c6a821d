// Workflow, WorkflowBuilder and the sub-workflow step classes; the engine workflow built at each run.
#include "py/workflow/workflow.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "core/event_types.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/call.h"
#include "py/context/context.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/engine_errors.h"
#include "py/engine_registry.h"
#include "py/extract.h"
#include "py/keywords_method.h"
#include "py/llm/token_usage.h"
#include "py/models/loop_call.h"
#include "py/persist/checkpoint.h"
#include "py/workflow/enums.h"
#include "py/workflow/handler.h"
#include "py/workflow/runner.h"
#include "py/workflow/step.h"
#include "serde/serde.h"

namespace vornex::py {

namespace {

using bind::detail::load_param;

/// The instance checked against the class, the type error naming `arg` otherwise.
template <typename T>
void downcast_or_arg(nb::handle value, const char* arg) {
  try {
    downcast_class<T>(value);
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), arg);
  }
}

/// Seconds as a duration; negative, non-finite or too large values are refused with ValueError.
engine::Duration seconds_to_duration(double seconds, const char* arg) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kMax) {
    raise_py(PyExc_ValueError, std::string("argument '") + arg +
                                   "': a time-out must be a finite, non-negative number of seconds below " +
                                   std::to_string(static_cast<std::int64_t>(kMax)));
  }
  return engine::Duration(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::optional<double> timeout_arg(nb::handle value, const char* arg) {
  std::optional<double> seconds = load_param<std::optional<double>>(value, arg);
  if (seconds) (void)seconds_to_duration(*seconds, arg);  // refused at the call, not at the run
  return seconds;
}

/// A copy of a `RetryConfig`'s values; `None` gives none.
std::shared_ptr<const core::RetryConfig> retry_arg(nb::handle value, const char* arg) {
  return retry_config_arg(value, arg);
}

core::SessionPausePolicy policy_arg(nb::handle value, const char* arg) {
  if (value.is_none()) return core::SessionPausePolicy::PickleOrError;
  const PySessionPausePolicy& policy = load_param<const PySessionPausePolicy&>(value, arg).get();
  return static_cast<core::SessionPausePolicy>(policy.value);
}

template <typename T>
std::vector<PyRef> refs_of(nb::handle seq, const char* arg) {
  std::vector<PyRef> out;
  try {
    for_each_sequence_item(seq, [&](nb::handle item) {
      downcast_class<T>(item);
      out.emplace_back(item);
    });
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), arg);
  }
  return out;
}

/// Steps of any kind, sorted into the three lists by class.
void sort_steps(nb::handle seq, PyWorkflow& into, bool any_kind, const char* arg) {
  PyObject* sub = lazy_type_object<PySubWorkflowStep>();
  PyObject* par = lazy_type_object<PyParallelSubWorkflowsStep>();
  if (sub == nullptr || par == nullptr) throw nb::python_error();
  try {
    for_each_sequence_item(seq, [&](nb::handle item) {
      if (any_kind && PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(sub))) {
        into.subworkflow_steps.emplace_back(item);
      } else if (any_kind && PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(par))) {
        into.parallel_steps.emplace_back(item);
      } else {
        downcast_class<PyStepWrapper>(item);
        into.steps.emplace_back(item);
      }
    });
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), arg);
  }
}

std::vector<std::string_view> interned(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(core::intern_event_type_name(n));
  return out;
}

engine::Result<engine::SubWorkflowStep> convert_subworkflow(const PySubWorkflowStep& step,
                                                            const std::shared_ptr<const TaskLocals>& locals) {
  const PyWorkflow& child = downcast_class<PyWorkflow>(step.workflow.get());
  engine::Result<engine::Workflow> built = build_engine_workflow(child, locals);
  if (!built) return std::unexpected(std::move(built.error()));
  engine::SubWorkflowStep out;
  out.name = step.name;
  out.accepts = interned(step.accepts);
  out.emits = interned(step.emits);
  out.timeout = step.timeout;
  out.workflow = std::make_shared<const engine::Workflow>(std::move(*built));
  out.input_mapper = std::make_shared<const engine::InputMapper>([](const core::AnyEvent& e) { return e.to_json(); });
  std::string_view output_type = core::intern_event_type_name(step.name + "::output");
  out.output_mapper = std::make_shared<const engine::OutputMapper>([output_type](json::Value value) -> core::EventPtr {
    return std::make_unique<core::DynamicEvent>(std::string(output_type), std::move(value));
  });
  if (step.retry_config) out.retry_config = std::make_shared<const core::RetryConfig>(*step.retry_config);
  return out;
}

engine::WorkflowError save_failed(std::string_view message) {
  return engine::WorkflowError::Other{
      core::BoxedError("checkpoint save failed: " + std::string(message))};
}

/// Saves each checkpoint through `store`: an engine store directly on the runtime; any other object
/// through its `save` method, called on the loop that started the run with a new
/// `WorkflowCheckpoint` (a returned awaitable is awaited there).
std::shared_ptr<const engine::StepCheckpointer> step_checkpointer(
    const PyRef& store, const std::shared_ptr<const TaskLocals>& locals) {
  if (std::shared_ptr<persist::CheckpointStore> engine_store =
          engine_checkpoint_store(store.get())) {
    return std::make_shared<const engine::StepCheckpointer>(
        [engine_store](core::WorkflowSnapshot capture) -> rt::awaitable<engine::Result<void>> {
          persist::WorkflowCheckpoint record = checkpoint_of_capture(std::move(capture));
          auto saved = co_await engine_store->save(std::move(record));
          if (!saved) co_return std::unexpected(save_failed(saved.error().message()));
          co_return engine::Result<void>{};
        });
  }
  auto loop = std::make_shared<const LoopContext>(LoopContext{locals->loop, locals->dispatcher});
  return std::make_shared<const engine::StepCheckpointer>(
      [store, loop](core::WorkflowSnapshot capture) -> rt::awaitable<engine::Result<void>> {
        auto record = std::make_shared<persist::WorkflowCheckpoint>(
            checkpoint_of_capture(std::move(capture)));
        std::function<nb::object()> start = [store, record, loop]() -> nb::object {
          nb::object checkpoint = new_class_object(PyWorkflowCheckpoint{std::move(*record)});
          nb::object result = store.object().attr("save")(checkpoint);
          if (is_awaitable(result)) return result;
          // A plain method is done: hand the loop a finished future.
          nb::object done = loop->loop.object().attr("create_future")();
          done.attr("set_result")(nb::none());
          return done;
        };
        LoopDecoder decode = [](nb::handle) -> std::optional<LoopCallFailure> {
          return std::nullopt;
        };
        std::optional<LoopCallFailure> failure =
            co_await run_on_loop(loop, std::move(start), std::move(decode));
        if (failure) co_return std::unexpected(save_failed(failure->text));
        co_return engine::Result<void>{};
      });
}

/// The builder applied to the common settings of a workflow.
void apply_settings(engine::WorkflowBuilder& builder, const WorkflowSettings& settings,
                    const std::shared_ptr<const TaskLocals>& locals) {
  std::optional<engine::Duration> timeout;
  if (settings.timeout) timeout = seconds_to_duration(*settings.timeout, "timeout");
  builder.timeout(timeout);
  builder.retry_config(settings.retry_config);
  builder.auto_publish_events(settings.auto_publish_events);
  builder.session_pause_policy(settings.session_pause_policy);
  if (settings.checkpoint_after_step && settings.checkpoint_store)
    builder.checkpoint_after_step(step_checkpointer(settings.checkpoint_store, locals));
}

}  // namespace

engine::Result<engine::Workflow> build_engine_workflow(
    const PyWorkflow& workflow, const std::shared_ptr<const TaskLocals>& locals, WorkflowUse use) {
  engine::WorkflowBuilder builder(workflow.name);
  for (const PyRef& ref : workflow.steps) {
    SharedRef<PyStepWrapper> wrapper = extract_pyref<PyStepWrapper>(ref.get());
    engine::Result<engine::StepRegistration> reg =
        python_step_registration(wrapper.get(), locals, workflow.settings.step_timeout);
    if (!reg) return std::unexpected(std::move(reg.error()));
    builder.step(std::move(*reg));
  }
  for (const PyRef& ref : workflow.subworkflow_steps) {
    engine::Result<engine::SubWorkflowStep> step =
        convert_subworkflow(downcast_class<PySubWorkflowStep>(ref.get()), locals);
    if (!step) return std::unexpected(std::move(step.error()));
    builder.add_subworkflow_step(std::move(*step));
  }
  for (const PyRef& ref : workflow.parallel_steps) {
    const PyParallelSubWorkflowsStep& par = downcast_class<PyParallelSubWorkflowsStep>(ref.get());
    engine::ParallelSubWorkflowsStep out;
    out.name = par.name;
    out.accepts = interned(par.accepts);
    out.emits = interned(par.emits);
    out.join_strategy = par.join_strategy;
    for (const PyRef& branch : par.branches) {
      engine::Result<engine::SubWorkflowStep> step =
          convert_subworkflow(downcast_class<PySubWorkflowStep>(branch.get()), locals);
      if (!step) return std::unexpected(std::move(step.error()));
      out.branches.push_back(std::move(*step));
    }
    builder.add_parallel_subworkflows(std::move(out));
  }
  apply_settings(builder, workflow.settings, locals);
  if (use == WorkflowUse::Resume) return std::move(builder).build_for_resume();
  return std::move(builder).build();
}

namespace {

/// Raises the engine error as its Python exception at the call.
[[noreturn]] void raise_workflow_error(core::WorkflowError error) {
  ErrorToPy<core::WorkflowError>::convert(std::move(error)).raise();
}

nb::object start_run(const PyWorkflow& workflow, nb::kwargs kwargs) {
  json::Value input = PyDict_Size(kwargs.ptr()) == 0 ? json::Value::object() : py_dict_to_json_map(kwargs);
  std::shared_ptr<const TaskLocals> locals = capture_task_locals();
  engine::Result<engine::Workflow> built = build_engine_workflow(workflow, locals);
  if (!built) raise_workflow_error(std::move(built.error()));
  // Started with the loop's thread lent to the runtime: the run's event loop routes the start event
  // and starts the first steps right here, as it later goes on from each step's reply, instead of
  // waking a worker that wakes this loop again.
  nb::object future;
  locals->dispatcher->hand_back([&] {
    future = start_handler_future(
        [wf = std::make_shared<const engine::Workflow>(std::move(*built)),
         input = std::move(input)]() -> rt::awaitable<engine::Result<engine::WorkflowHandler>> {
          co_return co_await wf->run(input);
        });
  });
  return future;
}

/// One deserializer per type tag of a snapshot's serialised references. Every object is rebuilt here, on the
/// caller's thread that holds the interpreter lock: the engine's resume runs on a runtime worker, which must
/// never wait for that lock, so its deserializers only hand out what was rebuilt, matched by the bytes.
engine::SessionRefDeserializers rebuilt_session_refs(const json::Value& records) {
  using Rebuilt = std::expected<std::shared_ptr<core::SessionRefSerializable>, core::SessionRefError>;
  struct Prepared {
    std::mutex mutex;
    std::vector<std::pair<std::vector<std::uint8_t>, std::optional<Rebuilt>>> entries;  // taken ones are empty
  };
  std::map<std::string, std::shared_ptr<Prepared>> by_tag;
  if (!records.is_object()) return {};
  for (const auto& [key, entry] : records.items()) {
    // Every record that names a type tag registers it, readable or not; the engine's resume
    // checks each record (and the value's own shape) and reports the ones it cannot read.
    if (!entry.is_object()) continue;
    auto tag = entry.find("type_tag");
    if (tag == entry.end() || !tag->is_string()) continue;
    std::shared_ptr<Prepared>& prepared = by_tag[tag->get<std::string>()];
    if (!prepared) prepared = std::make_shared<Prepared>();
    auto record = core::serialized_session_ref_from_json(key, entry);
    if (!record) continue;
    Rebuilt rebuilt = deserialize_protocol_lookup(record->data);
    prepared->entries.emplace_back(std::move(record->data), std::move(rebuilt));
  }
  engine::SessionRefDeserializers out;
  for (auto& [tag, prepared] : by_tag) {
    out.emplace(std::string(intern_type_tag(tag)), [prepared, tag](std::span<const std::uint8_t> bytes) -> Rebuilt {
      std::lock_guard lock(prepared->mutex);
      for (auto& [recorded, rebuilt] : prepared->entries) {
        if (!rebuilt || !std::ranges::equal(recorded, bytes)) continue;
        Rebuilt taken = std::move(*rebuilt);
        rebuilt.reset();
        return taken;
      }
      return std::unexpected(core::SessionRefError(core::SessionRefError::DeserializationFailed{
          core::BoxedError("no object was rebuilt from these bytes"), tag}));
    });
  }
  return out;
}

/// The definition a resumed run uses: a workflow object with all its settings, or a list of steps
/// without a time-out; `timeout`, when given, replaces the time-out.
PyWorkflow resume_definition(nb::handle steps, nb::handle timeout) {
  PyWorkflow definition;
  definition.name = "resumed";
  bool own_timeout = false;
  if (PyObject* wf_type = lazy_type_object<PyWorkflow>();
      wf_type != nullptr && PyObject_TypeCheck(steps.ptr(), reinterpret_cast<PyTypeObject*>(wf_type))) {
    // A workflow object: its steps and every setting of its own.
    definition = downcast_class<PyWorkflow>(steps);
    own_timeout = true;
  } else {
    sort_steps(steps, definition, true, "steps");
    definition.settings.timeout.reset();
  }
  if (std::optional<double> seconds = timeout_arg(timeout, "timeout")) definition.settings.timeout = seconds;
  else if (!own_timeout) definition.settings.timeout.reset();
  return definition;
}

nb::object start_resume(nb::handle snapshot_json, nb::handle steps, nb::handle timeout,
                        bool with_refs) {
  std::string text = load_param<std::string>(snapshot_json, "snapshot_json");
  PyWorkflow definition = resume_definition(steps, timeout);
  std::expected<core::WorkflowSnapshot, core::WorkflowError> snapshot = core::workflow_snapshot_from_json(text);
  if (!snapshot) raise_workflow_error(std::move(snapshot.error()));
  engine::SessionRefDeserializers deserializers;
  if (with_refs) {
    auto it = snapshot->metadata.find(std::string(core::kSerializedSessionRefsKey));
    if (it != snapshot->metadata.end()) deserializers = rebuilt_session_refs(it->second);
  }
  std::shared_ptr<const TaskLocals> locals = capture_task_locals();
  engine::Result<engine::Workflow> built =
      build_engine_workflow(definition, locals, WorkflowUse::Resume);
  if (!built) raise_workflow_error(std::move(built.error()));
  return start_handler_future(
      [wf = std::make_shared<const engine::Workflow>(std::move(*built)), snap = std::move(*snapshot),
       deserializers = std::move(deserializers), with_refs]() mutable
          -> rt::awaitable<engine::Result<engine::WorkflowHandler>> {
        if (with_refs) co_return co_await wf->resume_with_session_refs(std::move(snap), deserializers);
        co_return co_await wf->resume(std::move(snap));
      });
}

/// A run resumed from a checkpoint the caller loaded: its state values may hold pickled values, as
/// in a snapshot.
nb::object start_resume_from_checkpoint(nb::handle checkpoint, nb::handle steps,
                                        nb::handle timeout) {
  downcast_or_arg<PyWorkflowCheckpoint>(checkpoint, "checkpoint");
  core::WorkflowSnapshot snapshot =
      snapshot_of_checkpoint(downcast_class<PyWorkflowCheckpoint>(checkpoint).value);
  PyWorkflow definition = resume_definition(steps, timeout);
  std::shared_ptr<const TaskLocals> locals = capture_task_locals();
  engine::Result<engine::Workflow> built =
      build_engine_workflow(definition, locals, WorkflowUse::Resume);
  if (!built) raise_workflow_error(std::move(built.error()));
  return start_handler_future([wf = std::make_shared<const engine::Workflow>(std::move(*built)),
                               snap = std::move(snapshot)]() mutable
                              -> rt::awaitable<engine::Result<engine::WorkflowHandler>> {
    co_return co_await wf->resume(std::move(snap));
  });
}

std::vector<std::string> names_arg(nb::handle value, const char* arg) {
  return load_param<std::vector<std::string>>(value, arg);
}

}  // namespace

// --- Workflow ----------------------------------------------------------------------

// What `resume` takes as its steps, in the stubs: the workflow, or its steps of any kind.
#define VORNEX_RESUME_STEPS                                                    \
  "Workflow | Sequence[_StepWrapper | Callable[..., Any] | SubWorkflowStep | " \
  "ParallelSubWorkflowsStep]"

void PyClass<PyWorkflow>::declare(nb::class_<PyWorkflow>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name, nb::handle steps, nb::handle timeout, nb::handle policy,
         nb::handle auto_publish, nb::handle retry) {
        PyWorkflow wf;
        wf.name = load_param<std::string>(name, "name");
        sort_steps(steps, wf, false, "steps");
        wf.settings.timeout = timeout_arg(timeout, "timeout");
        wf.settings.session_pause_policy = policy_arg(policy, "session_pause_policy");
        wf.settings.auto_publish_events = load_param<std::optional<bool>>(auto_publish, "auto_publish_events").value_or(true);
        wf.settings.retry_config = retry_arg(retry, "retry_config");
        if (nb::inst_ready(self)) nb::inst_destruct(self);
        new (nb::inst_ptr<PyWorkflow>(self)) PyWorkflow(std::move(wf));
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::arg("steps").none(), nb::arg("timeout").none() = nb::none(),
      nb::arg("session_pause_policy").none() = nb::none(),
      nb::arg("auto_publish_events").none() = nb::none(),
      nb::arg("retry_config").none() = nb::none(),
      nb::sig(
          "def __init__(self, name: str, steps: Sequence[_StepWrapper | Callable[..., Any]], "
          "timeout: float | None = None, session_pause_policy: SessionPausePolicy | None = None, "
          "auto_publish_events: bool | None = None, retry_config: RetryConfig | None = None) -> "
          "None"));
  keywords_method(
      cls, "run",
      [](const PyWorkflow& wf, nb::kwargs kwargs) { return start_run(wf, std::move(kwargs)); },
      nb::arg(), nb::arg("kwargs"),
      nb::sig("def run(self, /, **kwargs) -> Awaitable[WorkflowHandler]"),
      "run($self, /, **kwargs)\n--\n\nExecute the workflow; the keyword arguments become the "
      "payload "
      "of its StartEvent.\n\n"
      "Call it where an event loop runs (inside ``async def``) and await it: it resolves to the\n"
      "run's ``WorkflowHandler`` as soon as the run has started. The values must have a JSON\n"
      "form or be picklable; the steps read them as attributes of the start event.");
  cls.def_static(
      "resume",
      [](nb::handle s, nb::handle steps, nb::handle timeout) {
        return start_resume(s, steps, timeout, false);
      },
      nb::arg("snapshot_json").none(), nb::arg("steps").none(),
      nb::arg("timeout").none() = nb::none(),
      nb::sig("def resume(snapshot_json: str, steps: " VORNEX_RESUME_STEPS
              ", timeout: float | None = None) "
              "-> Awaitable[WorkflowHandler]"),
      "resume(snapshot_json, steps, timeout=None)\n--\n\n"
      "Resume a workflow from a previously captured snapshot.\n\n"
      "``steps`` is the ``Workflow`` to resume (its steps and settings are used) or the same set\n"
      "(or a compatible superset) of the steps registered when the workflow was first created.\n\n"
      "``snapshot_json`` is the text ``WorkflowHandler.snapshot()`` gave, possibly in another\n"
      "process; the run goes on under its run id, with its state and pending events, and a\n"
      "pending input request waits again for ``respond_to_input``. ``timeout`` (seconds)\n"
      "replaces the workflow's time-out, which starts afresh; with a list of steps and no\n"
      "``timeout`` the resumed run has no time limit. Await the result to get the handler.");
  cls.def_static(
      "resume_with_session_refs",
      [](nb::handle s, nb::handle steps, nb::handle timeout) {
        return start_resume(s, steps, timeout, true);
      },
      nb::arg("snapshot_json").none(), nb::arg("steps").none(),
      nb::arg("timeout").none() = nb::none(),
      nb::sig("def resume_with_session_refs(snapshot_json: str, steps: " VORNEX_RESUME_STEPS
              ", timeout: float | None = None) -> Awaitable[WorkflowHandler]"),
      "resume_with_session_refs(snapshot_json, steps, timeout=None)\n--\n\n"
      "Resume from a snapshot and rebuild the session references that ``PickleOrSerialize``\n"
      "captured, through the ``__vornex_deserialize__`` classmethod of each value's class.\n"
      "Snapshots without serialized session references work with plain ``resume``.");
  cls.def_static(
      "resume_from_checkpoint",
      [](nb::handle c, nb::handle steps, nb::handle timeout) {
        return start_resume_from_checkpoint(c, steps, timeout);
      },
      nb::arg("checkpoint").none(), nb::arg("steps").none(), nb::arg("timeout").none() = nb::none(),
      nb::sig(
          "def resume_from_checkpoint(checkpoint: WorkflowCheckpoint, steps: " VORNEX_RESUME_STEPS
          ", timeout: float | None = None) -> Awaitable[WorkflowHandler]"),
      "resume_from_checkpoint(checkpoint, steps, timeout=None)\n--\n\n"
      "Resume a run from a ``WorkflowCheckpoint``, such as the latest one its checkpoint store "
      "holds.\n\n"
      "The run goes on under the checkpoint's run id with its state, metadata and pending events.\n"
      "``steps`` is the ``Workflow`` to resume (its steps and settings, checkpointing included, "
      "are\n"
      "used) or a list of its steps::\n\n"
      "    checkpoint = await store.load(run_id)\n"
      "    handler = await Workflow.resume_from_checkpoint(checkpoint, wf)\n");
  cls.def_static(
      "builder",
      [](const std::string& name) {
        PyWorkflowBuilder b;
        b.draft.name = name;
        b.draft.settings.timeout = 300.0;
        return new_class_object(std::move(b));
      },
      nb::arg("name").none(), nb::sig("def builder(name: str) -> WorkflowBuilder"),
      "builder(name)\n--\n\nA new ``WorkflowBuilder(name)``, the same as calling that class.");
  cls.def("__repr__", [](const PyWorkflow&) { return std::string("Workflow(...)"); });
}
#undef VORNEX_RESUME_STEPS

// --- WorkflowBuilder -----------------------------------------------------------------

namespace {

using BuilderEdit = void (*)(PyWorkflow&, nb::handle);

/// A configuration method: takes the builder exclusively, converts its argument (of the stub type
/// `type`), returns the builder.
void builder_method(nb::class_<PyWorkflowBuilder>& cls, const char* name, const char* arg,
                    const char* type, const char* doc, BuilderEdit edit) {
  if (arg == nullptr) {
    const char* sig = bind::detail::keep(std::string("def ") + name + "(self) -> WorkflowBuilder");
    cls.def(
        name,
        [edit](nb::handle self) {
          ExclusiveRef<PyWorkflowBuilder> b(*nb::inst_ptr<PyWorkflowBuilder>(self));
          edit(b.get().draft, nb::handle());
          return nb::borrow(self);
        },
        nb::sig(sig), doc);
  } else {
    const char* sig = bind::detail::keep(std::string("def ") + name + "(self, " + arg + ": " +
                                         type + ") -> WorkflowBuilder");
    cls.def(
        name,
        [edit](nb::handle self, nb::handle value) {
          ExclusiveRef<PyWorkflowBuilder> b(*nb::inst_ptr<PyWorkflowBuilder>(self));
          edit(b.get().draft, value);
          return nb::borrow(self);
        },
        nb::arg(arg).none(), nb::sig(sig), doc);
  }
}

/// Checkpointing turned on needs a store that can save: one of the module's stores, or an object
/// with a `save` method.
void check_checkpoint_settings(const WorkflowSettings& settings) {
  if (!settings.checkpoint_after_step) return;
  if (!settings.checkpoint_store)
    raise_py(PyExc_ValueError,
             "checkpoint_after_step(True) needs a checkpoint store: call checkpoint_store(store)");
  nb::handle store = settings.checkpoint_store.get();
  if (engine_checkpoint_store(store)) return;
  nb::object save = nb::steal(PyObject_GetAttrString(store.ptr(), "save"));
  if (!save.is_valid() || !PyCallable_Check(save.ptr())) {
    PyErr_Clear();
    raise_py(PyExc_TypeError,
             "the checkpoint store must have a save(checkpoint) method, as CheckpointStore "
             "subclasses, RedbCheckpointStore and ValkeyCheckpointStore do");
  }
}

}  // namespace

void PyClass<PyWorkflowBuilder>::declare(nb::class_<PyWorkflowBuilder>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name) {
        PyWorkflowBuilder b;
        b.draft.name = load_param<std::string>(name, "name");
        b.draft.settings.timeout = 300.0;
        new (nb::inst_ptr<PyWorkflowBuilder>(self)) PyWorkflowBuilder(std::move(b));
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::sig("def __init__(self, name: str) -> None"));
  builder_method(cls, "step", "registration", "_StepWrapper | Callable[..., Any]",
                 "Add a step created with ``@step``.", [](PyWorkflow& d, nb::handle v) {
                   downcast_or_arg<PyStepWrapper>(v, "registration");
                   d.steps.emplace_back(v);
                 });
  builder_method(cls, "add_subworkflow_step", "step", "SubWorkflowStep", "Add a sub-workflow step.",
                 [](PyWorkflow& d, nb::handle v) {
                   downcast_or_arg<PySubWorkflowStep>(v, "step");
                   d.subworkflow_steps.emplace_back(v);
                 });
  builder_method(cls, "add_parallel_subworkflows", "step", "ParallelSubWorkflowsStep",
                 "Add a parallel sub-workflow step.", [](PyWorkflow& d, nb::handle v) {
                   downcast_or_arg<PyParallelSubWorkflowsStep>(v, "step");
                   d.parallel_steps.emplace_back(v);
                 });
  builder_method(
      cls, "timeout", "seconds", "float",
      "Set the workflow execution time-out in seconds.\n\n"
      "It is 300 until set. A paused run, or one waiting for input, keeps counting against it.",
      [](PyWorkflow& d, nb::handle v) { d.settings.timeout = *timeout_arg(v, "seconds"); });
  builder_method(cls, "no_timeout", nullptr, nullptr,
                 "Disable the execution time-out: the workflow runs until its stop event.",
                 [](PyWorkflow& d, nb::handle) { d.settings.timeout.reset(); });
  builder_method(
      cls, "auto_publish_events", "enabled", "bool",
      "Turn lifecycle publishing to the event stream on or off (on by default): events of type\n"
      "\"vornex::lifecycle\" whose ``kind`` says what happened (\"event_routed\",\n"
      "\"step_started\", \"step_completed\", ...).",
      [](PyWorkflow& d, nb::handle v) {
        d.settings.auto_publish_events = load_param<bool>(v, "enabled");
      });
  builder_method(cls, "session_pause_policy", "policy", "SessionPausePolicy | None",
                 "Set the policy for live session references at a pause or snapshot.",
                 [](PyWorkflow& d, nb::handle v) {
                   d.settings.session_pause_policy = policy_arg(v, "policy");
                 });
  builder_method(cls, "with_history", nullptr, nullptr,
                 "Record a history of the run (not supported yet: raises).",
                 [](PyWorkflow&, nb::handle) {
                   raise_py(PyExc_NotImplementedError,
                            "with_history is not supported yet: a workflow run does not record a "
                            "history of its own; "
                            "build a WorkflowHistory and push HistoryEventKind entries to it from "
                            "your code instead");
                 });
  builder_method(
      cls, "checkpoint_store", "store",
      "CheckpointStore | RedbCheckpointStore | ValkeyCheckpointStore | None",
      "Configure the checkpoint store backing durable persistence: a ``RedbCheckpointStore``,\n"
      "a ``ValkeyCheckpointStore`` or a ``CheckpointStore`` subclass. Checkpoints are saved\n"
      "once ``checkpoint_after_step(True)`` is set too.",
      [](PyWorkflow& d, nb::handle v) {
        d.settings.checkpoint_store = v.is_none() ? PyRef() : PyRef(v);
      });
  builder_method(
      cls, "checkpoint_after_step", "enabled", "bool",
      "Enable or disable automatic checkpointing after each step. Each checkpoint holds the\n"
      "run's state and pending events under its run id; ``Workflow.resume_from_checkpoint``\n"
      "goes on from one. It stays in the store after the run ends.",
      [](PyWorkflow& d, nb::handle v) {
        d.settings.checkpoint_after_step = load_param<bool>(v, "enabled");
      });
  builder_method(cls, "retry_config", "config", "RetryConfig",
                 "Set the workflow-level default `RetryConfig`. Pipeline / step / "
                 "per-call\noverrides take precedence at the LLM call site.",
                 [](PyWorkflow& d, nb::handle v) {
                   // A configuration is required here: clearing is `clear_retry_config`.
                   d.settings.retry_config = std::make_shared<const core::RetryConfig>(
                       load_param<PyRetryConfig>(v, "config").value);
                 });
  builder_method(cls, "no_retry", nullptr, nullptr,
                 "Disable retries at the workflow level (`max_retries = 0`).",
                 [](PyWorkflow& d, nb::handle) {
                   core::RetryConfig none;
                   none.max_retries = 0;
                   d.settings.retry_config = std::make_shared<const core::RetryConfig>(none);
                 });
  builder_method(cls, "clear_retry_config", nullptr, nullptr,
                 "Clear any workflow-level retry config (defer to next-outer scope).",
                 [](PyWorkflow& d, nb::handle) { d.settings.retry_config.reset(); });
  builder_method(
      cls, "step_timeout", "seconds", "float",
      "Put a time limit on every Python step of each run, in seconds; a step that exceeds\n"
      "it fails the run.",
      [](PyWorkflow& d, nb::handle v) {
        d.settings.step_timeout = seconds_to_duration(load_param<double>(v, "seconds"), "seconds");
      });
  builder_method(cls, "no_step_timeout", nullptr, nullptr, "Remove the per-step time limit.",
                 [](PyWorkflow& d, nb::handle) { d.settings.step_timeout.reset(); });
  cls.def(
      "build",
      [](const PyWorkflowBuilder& b) {
        SharedRef<PyWorkflowBuilder> guard(b);
        if (b.draft.steps.empty() && b.draft.subworkflow_steps.empty() && b.draft.parallel_steps.empty()) {
          raise_py(PyExc_ValueError, "workflow must have at least one step");
        }
        check_checkpoint_settings(b.draft.settings);
        return new_class_object(PyWorkflow(b.draft));
      },
      nb::sig("def build(self) -> Workflow"),
      "Build the workflow; it must have at least one registered step, regular,\nsub-workflow or "
      "parallel-sub-workflow.");
  cls.def_prop_ro(
      "name", [](const PyWorkflowBuilder& b) { return SharedRef<PyWorkflowBuilder>(b).get().draft.name; },
      "The workflow name.");
  cls.def("__repr__", [](const PyWorkflowBuilder& b) {
    SharedRef<PyWorkflowBuilder> guard(b);
    std::string out = "WorkflowBuilder(name=";
    append_debug_quoted(out, b.draft.name);
    return out + ", steps=" + std::to_string(b.draft.steps.size()) +
           ", timeout=" + debug_optional(b.draft.settings.timeout, debug_f64) + ")";
  });
}

// --- sub-workflow steps -----------------------------------------------------------

void PyClass<PySubWorkflowStep>::declare(nb::class_<PySubWorkflowStep>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name, nb::handle accepts, nb::handle emits, nb::handle workflow,
         nb::handle timeout, nb::handle retry) {
        PySubWorkflowStep step;
        step.name = load_param<std::string>(name, "name");
        step.accepts = names_arg(accepts, "accepts");
        step.emits = names_arg(emits, "emits");
        downcast_or_arg<PyWorkflow>(workflow, "workflow");
        step.workflow = PyRef(workflow);
        if (std::optional<double> s = load_param<std::optional<double>>(timeout, "timeout")) {
          step.timeout = seconds_to_duration(*s, "timeout");
        }
        step.retry_config = retry_arg(retry, "retry_config");
        new (nb::inst_ptr<PySubWorkflowStep>(self)) PySubWorkflowStep(std::move(step));
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::arg("accepts").none(), nb::arg("emits").none(), nb::arg("workflow").none(), nb::arg("timeout").none() = nb::none(),
      nb::arg("retry_config").none() = nb::none());
  cls.def_prop_ro("name", [](const PySubWorkflowStep& s) { return s.name; }, "The step name.");
  cls.def_prop_ro("accepts", [](const PySubWorkflowStep& s) { return s.accepts; }, "Event type identifiers this step accepts.");
  cls.def_prop_ro("emits", [](const PySubWorkflowStep& s) { return s.emits; }, "Event type identifiers this step may emit.");
  cls.def("__repr__", [](const PySubWorkflowStep& s) {
    return "SubWorkflowStep(name='" + s.name + "', accepts=" + quoted_list(s.accepts) + ", emits=" + quoted_list(s.emits) + ")";
  });
}

void PyClass<PyParallelSubWorkflowsStep>::declare(nb::class_<PyParallelSubWorkflowsStep>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name, nb::handle accepts, nb::handle emits, nb::handle branches,
         nb::handle join) {
        PyParallelSubWorkflowsStep step;
        step.name = load_param<std::string>(name, "name");
        step.accepts = names_arg(accepts, "accepts");
        step.emits = names_arg(emits, "emits");
        step.branches = refs_of<PySubWorkflowStep>(branches, "branches");
        if (!join.is_none()) {
          step.join_strategy = static_cast<engine::JoinStrategy>(load_param<const PyJoinStrategy&>(join, "join_strategy").get().value);
        }
        new (nb::inst_ptr<PyParallelSubWorkflowsStep>(self)) PyParallelSubWorkflowsStep(std::move(step));
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::arg("accepts").none(), nb::arg("emits").none(), nb::arg("branches").none(), nb::arg("join_strategy").none() = nb::none());
  cls.def_prop_ro("name", [](const PyParallelSubWorkflowsStep& s) { return s.name; }, "The step name.");
  cls.def_prop_ro("accepts", [](const PyParallelSubWorkflowsStep& s) { return s.accepts; }, "Event type identifiers this step accepts.");
  cls.def_prop_ro("emits", [](const PyParallelSubWorkflowsStep& s) { return s.emits; }, "Event type identifiers this step may emit.");
  cls.def_prop_ro(
      "join_strategy",
      [](const PyParallelSubWorkflowsStep& s) { return enum_member<JoinStrategyNames>(static_cast<std::uint8_t>(s.join_strategy)); },
      "The join strategy used to combine branch results.");
  cls.def("__repr__", [](const PyParallelSubWorkflowsStep& s) {
    return "ParallelSubWorkflowsStep(name='" + s.name + "', branches=" + std::to_string(s.branches.size()) +
           ", join_strategy=" + std::string(engine::join_strategy_name(s.join_strategy)) + ")";
  });
}

namespace {

const bool registered = register_additions({
    {"Workflow", &class_getter<PyWorkflow>},
    {"WorkflowBuilder", &class_getter<PyWorkflowBuilder>},
    {"SubWorkflowStep", &class_getter<PySubWorkflowStep>},
    {"ParallelSubWorkflowsStep", &class_getter<PyParallelSubWorkflowsStep>},
});

}  // namespace

}  // namespace vornex::py
