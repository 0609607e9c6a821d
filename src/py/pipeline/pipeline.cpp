// Stage, ParallelStage, StageKind, PipelineBuilder and Pipeline, and the adapters through which the
// engine calls the Python conditions, input mappers and persistence callbacks. A runtime worker
// never takes the interpreter lock: every Python callable runs on the event loop that called
// `start` or `resume`, while the run waits.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <limits>

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/engine_errors.h"
#include "py/extract.h"
#include "py/keywords_method.h"
#include "py/llm/token_usage.h"
#include "py/loop_dispatch.h"
#include "py/models/loop_call.h"
#include "py/pipeline/classes.h"
#include "py/pyerr.h"
#include "py/workflow/workflow.h"
#include "runtime/oneshot.h"

namespace vornex::py {
namespace {

using bind::detail::load_param;

// --- calls on the loop
// ------------------------------------------------------------------------------

/// Runs `call` on the loop's thread (interpreter lock held) and waits for its answer without the
/// lock. A call the run gave up on before the loop reached it is not made.
template <typename T>
rt::awaitable<std::expected<T, std::string>> call_on_loop(
    std::shared_ptr<const TaskLocals> locals, std::function<std::expected<T, std::string>()> call) {
  // The sender moves into the posted callable, so the callable's fate decides the wait: it sends
  // one answer, or it is destroyed unsent and the receiver comes back empty.
  auto [tx, rx] = rt::oneshot<std::expected<T, std::string>>();
  // The flag is shared rather than a plain local because the posted callable can still sit in the
  // loop's queue after this coroutine's frame is gone.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  bool posted =
      locals->dispatcher->post([abandoned, call = std::move(call), tx = std::move(tx)]() mutable {
        // The flag is read once, before the call. A callable that has already begun runs to its
        // end, and its answer goes to nobody if the run has given up meanwhile.
        if (abandoned->load(std::memory_order_acquire)) return;
        (void)tx.send(call());
      });
  if (!posted) co_return std::unexpected(std::string("RuntimeError: Event loop is closed"));
  // This fires on every way out, including destruction of the frame while it is suspended at the
  // `co_await` below, which is the case that matters. After a normal answer the store changes
  // nothing, since the posted callable has already passed its check.
  rt::detail::ScopeExit give_up([&] { abandoned->store(true, std::memory_order_release); });
  auto answer = co_await rx.recv();
  // An empty answer means that the post was accepted but the callable was dropped before it could
  // send. It is reported with the same text as a refused post, so callers see one error for a
  // closed loop.
  if (!answer) co_return std::unexpected(std::string("RuntimeError: Event loop is closed"));
  co_return std::move(*answer);
}

/// Calls `callable(state_view)` (interpreter lock held); the view refuses reads once the call
/// returned. The result, or the text of what the call raised.
std::expected<nb::object, std::string> call_with_state(const PyRef& callable,
                                                       const pipeline::StatePtr& state,
                                                       const RegistryPtr& registry) {
  // The view shares this flag with the call. Python code may keep the view in a variable or a
  // closure, and clearing the flag cuts it off from the state without having to find those
  // references.
  auto live = std::make_shared<std::atomic<bool>>(true);
  try {
    nb::object view = new_class_object(PyPipelineState{state, live, registry});
    PyObject* result = PyObject_CallOneArg(callable.get().ptr(), view.ptr());
    // The flag is cleared before the result is looked at, whether or not the call succeeded. If
    // the callable was an `async def`, its body has not started yet, so the view it holds is
    // already dead.
    live->store(false, std::memory_order_release);
    if (result == nullptr) {
      // Constructing `nb::python_error` takes the pending exception out of the interpreter, so no
      // error indicator stays set on the loop thread once the text is returned.
      nb::python_error error;
      return std::unexpected(exception_text(error.value()));
    }
    return nb::steal(result);
  } catch (nb::python_error& e) {
    // Reached when building the view throws, as a failed call is handled above without a throw.
    live->store(false, std::memory_order_release);
    return std::unexpected(exception_text(e.value()));
  }
}

/// Only `True`, or a NumPy true value, runs the stage; any other answer skips it.
bool condition_answer(nb::handle result) {
  // The test is by identity, not truthiness: a condition returning `1` or a non-empty list matches
  // none of the cases and ends at the final `false`, so its stage is skipped.
  if (result.ptr() == Py_True) return true;
  if (result.ptr() == Py_False) return false;
  if (is_numpy_bool(result)) {
    int truth = PyObject_IsTrue(result.ptr());
    // `PyObject_IsTrue` gives -1 on failure and leaves an exception set. It is cleared here, and
    // -1 then compares unequal to 1, so a failed test counts as a skip.
    if (truth < 0) PyErr_Clear();
    return truth == 1;
  }
  // A coroutine (an `async def` condition) is never run: close it so nothing warns that it was
  // never awaited.
  if (PyCoro_CheckExact(result.ptr())) {
    // `close` returns a new reference, or null if it raised. `Py_XDECREF` accepts both, and the
    // clear after it drops an exception so that none leaks into the next Python call.
    Py_XDECREF(PyObject_CallMethod(result.ptr(), "close", nullptr));
    PyErr_Clear();
  }
  return false;
}

// Wraps a Python condition as an engine condition in two layers: the outer lambda may run on any
// runtime thread and only queues work, while the inner one touches Python on the loop. The outer
// lambda is no coroutine itself, and `call_on_loop` takes its arguments by value, so the wait does
// not depend on the lambda's captures.
std::shared_ptr<const pipeline::StageCondition> condition_adapter(
    PyRef callable, std::shared_ptr<const TaskLocals> locals, RegistryPtr registry) {
  return std::make_shared<const pipeline::StageCondition>(
      [callable, locals,
       registry](pipeline::StatePtr state) -> rt::awaitable<std::expected<bool, std::string>> {
        return call_on_loop<bool>(
            locals, [callable, state, registry]() -> std::expected<bool, std::string> {
              auto result = call_with_state(callable, state, registry);
              // A condition that raised is passed on as an error and kept apart from `false`,
              // which merely skips the stage.
              if (!result) return std::unexpected(std::move(result.error()));
              return condition_answer(*result);
            });
      });
}

// Same two layers as `condition_adapter`, with the result converted to JSON while still on the
// loop, so that no Python object travels back to the worker.
std::shared_ptr<const pipeline::InputMapper> input_mapper_adapter(
    PyRef callable, std::shared_ptr<const TaskLocals> locals, RegistryPtr registry) {
  return std::make_shared<const pipeline::InputMapper>(
      [callable, locals, registry](
          pipeline::StatePtr state) -> rt::awaitable<std::expected<json::Value, std::string>> {
        return call_on_loop<json::Value>(
            locals, [callable, state, registry]() -> std::expected<json::Value, std::string> {
              auto result = call_with_state(callable, state, registry);
              // Only an exception from the mapper itself is an error here. A mapper that returns
              // normally but whose value cannot be converted takes the null path below instead.
              if (!result) return std::unexpected(std::move(result.error()));
              try {
                return py_to_json(*result);
              } catch (nb::python_error&) {
                return json::Value(nullptr);  // a value without a JSON form gives null
              }
            });
      });
}

/// Calls a persistence callback with `make_arg()` on the loop; a returned awaitable is awaited
/// there. Its failure, and the callback's own, become `PersistFailed` with the exception's type and
/// text.
rt::awaitable<std::expected<void, pipeline::PipelineError>> persist_on_loop(
    std::shared_ptr<const TaskLocals> locals, PyRef callback,
    std::function<nb::object()> make_arg) {
  auto context = std::make_shared<LoopContext>(LoopContext{locals->loop, locals->dispatcher});
  // `start` runs on the loop and must always give back something awaitable, because `run_on_loop`
  // waits on its result. The argument is built inside it for the same reason: creating Python
  // objects needs the interpreter lock, which the worker does not hold.
  std::function<nb::object()> start = [callback, make_arg = std::move(make_arg),
                                       loop = locals->loop]() -> nb::object {
    nb::object arg = make_arg();
    nb::object result = nb::steal(PyObject_CallOneArg(callback.get().ptr(), arg.ptr()));
    // A null result means the callback raised. The throw hands that exception to `run_on_loop`,
    // which reports it as the failure tested at the end.
    if (!result.is_valid()) throw nb::python_error();
    if (is_awaitable(result)) return result;
    // A plain callback is done: hand the loop a finished future.
    nb::object done = loop.object().attr("create_future")();
    // The future gets its result before it is returned, so awaiting it finishes without waiting
    // for anything else.
    done.attr("set_result")(nb::none());
    return done;
  };
  // The decoder finds no failure in any value, so whatever the callback returns is ignored and
  // only an exception can make persisting fail.
  LoopDecoder decode = [](nb::handle) -> std::optional<LoopCallFailure> { return std::nullopt; };
  std::optional<LoopCallFailure> failure =
      co_await run_on_loop(std::move(context), std::move(start), std::move(decode));
  if (failure)
    co_return std::unexpected(pipeline::PipelineError::PersistFailed{std::move(failure->text)});
  co_return std::expected<void, pipeline::PipelineError>{};
}

// --- seconds
// ------------------------------------------------------------------------------------------

/// Seconds as a duration; negative, non-finite or too large values are refused with ValueError.
rt::Duration seconds_arg(nb::handle value) {
  const double seconds = load_param<double>(value, "seconds");
  // The limit is the largest 64-bit nanosecond count in seconds, about 9223372036.85, or some 292
  // years. As a double the maximum rounds up to 2^63, which no longer fits, hence the `>=` in the
  // test below rather than `>`.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
  // The finiteness test has to be there for NaN, which would pass both comparisons because each of
  // them is false for it. Zero is accepted.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kMax)
    raise_py(PyExc_ValueError,
             "argument 'seconds': a time-out must be a finite, non-negative number of seconds");
  // Rounds to the nearest nanosecond: 1.5 becomes 1500000000, and a positive value below half a
  // nanosecond becomes 0. The range check above must come first, since `llround` has no defined
  // result for a value that does not fit.
  return rt::Duration(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// --- stages
// -------------------------------------------------------------------------------------------

PyRef optional_ref(nb::handle value) {
  // None becomes an empty reference, which `convert_stage` and `stage_repr` test as false to mean
  // that no callable was given.
  return value.is_none() ? PyRef() : PyRef(value);
}

// None selects `WaitAll`. Otherwise the Python value is cast by number, so the values of
// `PyJoinStrategy` must stay in step with those of `engine::JoinStrategy`.
engine::JoinStrategy join_arg(nb::handle value) {
  if (value.is_none()) return engine::JoinStrategy::WaitAll;
  return static_cast<engine::JoinStrategy>(
      load_param<const PyJoinStrategy&>(value, "join_strategy").get().value);
}

// The two flags are printed as lower-case `true` and `false`, not in Python's spelling. The
// callables themselves are not shown, so printing a stage never runs their `__repr__`.
std::string stage_repr(const PyStage& s) {
  return "Stage(name=" + quoted_form(s.name) +
         ", has_input_mapper=" + (s.input_mapper ? "true" : "false") +
         ", has_condition=" + (s.condition ? "true" : "false") + ")";
}

// The downcast relies on the type check in `Stage.__init__`. A workflow that cannot be built for
// the engine leaves here as a Python exception, so callers get a usable workflow or none at all.
engine::Workflow engine_workflow(const PyStage& stage,
                                 const std::shared_ptr<const TaskLocals>& locals) {
  const PyWorkflow& workflow = downcast_class<PyWorkflow>(stage.workflow.get());
  engine::Result<engine::Workflow> built = build_engine_workflow(workflow, locals);
  if (!built) ErrorToPy<core::WorkflowError>::convert(std::move(built.error())).raise();
  return std::move(*built);
}

// Must run with the interpreter lock held, on behalf of the loop in `locals`, because the adapters
// made here are tied to that loop. Without a mapper or condition the matching field keeps its
// empty default. One `Stage` object used in two places is converted twice and yields two engine
// workflows.
pipeline::Stage convert_stage(const PyStage& stage, const std::shared_ptr<const TaskLocals>& locals,
                              const RegistryPtr& registry) {
  pipeline::Stage out;
  out.name = stage.name;
  out.workflow = std::make_shared<const engine::Workflow>(engine_workflow(stage, locals));
  if (stage.input_mapper)
    out.input_mapper = input_mapper_adapter(stage.input_mapper, locals, registry);
  if (stage.condition) out.condition = condition_adapter(stage.condition, locals, registry);
  return out;
}

// `entry.parallel` decides which class the stored object is cast to. The builder's `stage` and
// `parallel` methods set the flag right after checking the type, so any new way of adding entries
// must keep the two in agreement.
pipeline::StageKind convert_stage_entry(const StageEntry& entry,
                                        const std::shared_ptr<const TaskLocals>& locals,
                                        const RegistryPtr& registry) {
  if (!entry.parallel)
    return convert_stage(downcast_class<PyStage>(entry.stage.get()), locals, registry);
  const PyParallelStage& par = downcast_class<PyParallelStage>(entry.stage.get());
  pipeline::ParallelStage out;
  out.name = par.name;
  out.join_strategy = par.join_strategy;
  out.branches.reserve(par.branches.size());
  // Branches are plain stages, which `ParallelStage.__init__` has checked item by item, so a
  // parallel stage cannot hold another one. Their order is kept.
  for (const PyRef& branch : par.branches)
    out.branches.push_back(convert_stage(downcast_class<PyStage>(branch.get()), locals, registry));
  return out;
}

// --- builder
// ------------------------------------------------------------------------------------------

using Builder = PyPipelineBuilder;

/// Each setter changes the builder under an exclusive borrow and returns the builder itself.
template <typename F>
nb::object with_builder(nb::handle self, F change) {
  // The borrow lasts while `change` runs. Setters therefore convert their arguments beforehand: a
  // conversion can call Python code that uses this same builder, and a failed one then leaves the
  // draft as it was.
  ExclusiveRef<Builder> ref(downcast_class<Builder>(self));
  change(ref.get().draft);
  // Returning a new reference to the same object is what lets calls be chained. No copy of the
  // builder is made.
  return nb::borrow(self);
}

// Moves the stages and callbacks out of the builder but copies the name, time-outs and retry
// settings. After `build()`, adding one stage and building again gives a pipeline with just that
// stage, the old name and time-outs, and no persistence callbacks. Building again without adding a
// stage raises the error below.
nb::object builder_build(nb::handle self) {
  ExclusiveRef<Builder> ref(downcast_class<Builder>(self));
  PipelineDraft& d = ref.get().draft;
  if (d.stages.empty())
    pipeline_error_to_pyerr(
        pipeline::PipelineError::ValidationFailed{"pipeline must have at least one stage"})
        .raise();
  PyPipeline p;
  p.draft.name = d.name;
  // `std::exchange` leaves a definite empty list behind, which the check at the top of this
  // function depends on when the builder is used again.
  p.draft.stages = std::exchange(d.stages, {});
  p.draft.timeout_per_stage = d.timeout_per_stage;
  p.draft.total_timeout = d.total_timeout;
  // The `_set` flags travel with the values because an empty value alone is ambiguous: it may mean
  // never configured or deliberately switched off. `engine_pipeline` tells the two apart.
  p.draft.total_timeout_set = d.total_timeout_set;
  p.draft.retry_config = d.retry_config;
  p.draft.retry_config_set = d.retry_config_set;
  p.draft.on_persist = std::exchange(d.on_persist, PyRef());
  p.draft.on_persist_json = std::exchange(d.on_persist_json, PyRef());
  return new_class_object(std::move(p));
}

// --- pipeline
// -----------------------------------------------------------------------------------------

/// A started run, before it becomes a `PipelineHandler`.
struct StartedPipeline {
  // A type of its own gives `ToPy` something to specialise on, so the awaitable's result is turned
  // into a Python handler only when it is delivered.
  pipeline::PipelineHandler handler;
};

}  // namespace

// A specialisation must stand in a namespace enclosing the primary template, so the unnamed
// namespace is closed around it. It also has to come before the `future_into_py` calls below,
// which use it.
template <>
struct ToPy<StartedPipeline> {
  static nb::object convert(StartedPipeline&& started) {
    return new_pipeline_handler(std::move(started.handler));
  }
  static std::string stub() { return "PipelineHandler"; }
};

namespace {

/// The engine definition of a stored draft, bound to the caller's loop and validated (interpreter
/// lock held). Each call builds new engine workflows and adapters; the callbacks stay with the
/// pipeline for its later runs.
pipeline::Pipeline engine_pipeline(const PipelineDraft& d,
                                   const std::shared_ptr<const TaskLocals>& locals,
                                   const std::shared_ptr<core::SessionRefRegistry>& registry) {
  // The port wraps the same registry that the caller later passes to `pipeline::start`, so the
  // state views given to callbacks and the run itself work on one set of session references.
  RegistryPtr port = registry_port(registry);
  pipeline::Pipeline p;
  p.name = d.name;
  p.stages.reserve(d.stages.size());
  for (const StageEntry& entry : d.stages)
    p.stages.push_back(convert_stage_entry(entry, locals, port));
  p.timeout_per_stage = d.timeout_per_stage;
  // Three cases: never set keeps the engine's default, `total_timeout(5)` replaces it with five
  // seconds, and `no_total_timeout()` replaces it with an empty value, meaning no limit. Without
  // the flag the last would look like the first.
  if (d.total_timeout_set) p.total_timeout = d.total_timeout;
  // Here a flag with an empty value, as left by `clear_retry_config`, has the same effect as never
  // setting it: the engine field keeps its default. The config is copied, so the run does not
  // share the draft's object.
  if (d.retry_config_set && d.retry_config)
    p.retry_config = std::make_shared<const core::RetryConfig>(*d.retry_config);
  if (d.on_persist) {
    PyRef callback = d.on_persist;
    p.on_persist = std::make_shared<const pipeline::PersistFn>(
        [locals, callback](pipeline::PipelineSnapshot snapshot) {
          // `std::function` needs a copyable callable that can be called as const, so the snapshot
          // sits behind a shared pointer. The inner lambda moves it out, which is sound only
          // because `persist_on_loop` builds the argument once per call.
          auto shared = std::make_shared<pipeline::PipelineSnapshot>(std::move(snapshot));
          return persist_on_loop(locals, callback, [shared] {
            return new_class_object(PyPipelineSnapshot{std::move(*shared)});
          });
        });
  }
  if (d.on_persist_json) {
    PyRef callback = d.on_persist_json;
    p.on_persist_json =
        std::make_shared<const pipeline::PersistJsonFn>([locals, callback](std::string text) {
          auto shared = std::make_shared<std::string>(std::move(text));
          return persist_on_loop(locals, callback, [shared] {
            // The length is passed explicitly, so the text is not cut at an embedded null byte.
            // The Python string is created on the loop, under the interpreter lock.
            return nb::object(nb::str(shared->data(), shared->size()));
          });
        });
  }
  // `validate` takes the definition by move and returns it on success. A failure is raised at once
  // from `start` or `resume`, before any awaitable exists.
  auto valid = pipeline::validate(std::move(p));
  if (!valid) pipeline_error_to_pyerr(valid.error()).raise();
  return std::move(*valid);
}

using StartResult = std::expected<StartedPipeline, pipeline::PipelineError>;

// Everything that needs Python happens before the awaitable is created: arguments, loop capture
// and conversion of the draft. The coroutine then owns its own definition, so the borrow can end
// on return and the same `Pipeline` can be started again.
nb::object pipeline_start(nb::handle self, nb::kwargs kwargs) {
  ExclusiveRef<PyPipeline> ref(downcast_class<PyPipeline>(self));
  // A call without keywords gives an empty object rather than null, so the first stage gets the
  // same kind of input either way: `start()` gives `{}` and `start(a=1)` gives `{"a": 1}`.
  json::Value input =
      PyDict_Size(kwargs.ptr()) == 0 ? json::Value::object() : py_dict_to_json_map(kwargs);
  // Captured in the synchronous part, on the caller's own thread. Inside `body` it would be too
  // late, as that may run on a runtime worker, which has no running event loop.
  std::shared_ptr<const TaskLocals> locals = capture_task_locals();
  auto registry = std::make_shared<core::SessionRefRegistry>();
  pipeline::Pipeline definition = engine_pipeline(ref.get().draft, locals, registry);
  // The lambda captures nothing and takes its data as by-value parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is destroyed when this
  // function returns, before the coroutine is done.
  auto body = [](pipeline::Pipeline definition, json::Value input,
                 std::shared_ptr<core::SessionRefRegistry> registry) -> rt::awaitable<StartResult> {
    pipeline::StartPoint from;
    from.input = std::move(input);
    co_return StartedPipeline{
        pipeline::start(std::move(definition), std::move(from), std::move(registry))};
  };
  return future_into_py(body(std::move(definition), std::move(input), std::move(registry)));
}

// Works like `pipeline_start`, but the starting point comes from a snapshot. The definition is
// built anew from the draft, so callbacks go to the loop that calls `resume`, not to the one that
// first started the run.
nb::object pipeline_resume(nb::handle self, nb::handle snapshot_arg) {
  ExclusiveRef<PyPipeline> ref(downcast_class<PyPipeline>(self));
  pipeline::PipelineSnapshot snapshot;
  try {
    snapshot = extract_pyref<PyPipelineSnapshot>(snapshot_arg).get().value;
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), "snapshot");
  }
  std::shared_ptr<const TaskLocals> locals = capture_task_locals();
  auto registry = std::make_shared<core::SessionRefRegistry>();
  pipeline::Pipeline definition = engine_pipeline(ref.get().draft, locals, registry);
  auto body = [](pipeline::Pipeline definition, pipeline::PipelineSnapshot snapshot,
                 std::shared_ptr<core::SessionRefRegistry> registry) -> rt::awaitable<StartResult> {
    // The check has to precede the moves below, since it reads both objects. Its failure appears
    // when the awaitable is awaited, whereas an invalid definition or a wrong argument type raises
    // directly from the `resume` call.
    if (auto checked = pipeline::check_resume(definition, snapshot); !checked)
      co_return std::unexpected(std::move(checked.error()));
    co_return StartedPipeline{pipeline::start(
        std::move(definition), pipeline::resume_point(std::move(snapshot)), std::move(registry))};
  };
  return future_into_py(body(std::move(definition), std::move(snapshot), std::move(registry)));
}

}  // namespace

void PyClass<PyStage>::declare(nb::class_<PyStage>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name, nb::handle workflow, nb::handle input_mapper,
         nb::handle condition) {
        // The value is completed on the stack first, so an argument error leaves the Python object
        // untouched. Only then is it moved into the instance.
        PyStage s;
        s.name = load_param<std::string>(name, "name");
        try {
          // Called for its type check alone; the result is dropped. `engine_workflow` later casts
          // the stored reference on the strength of this check.
          downcast_class<PyWorkflow>(workflow);
        } catch (nb::python_error& e) {
          throw argument_error(std::move(e), "workflow");
        }
        s.workflow = PyRef(workflow);
        s.input_mapper = optional_ref(input_mapper);
        s.condition = optional_ref(condition);
        // Python allows `__init__` to be called again on a live object. The old value must then be
        // destroyed first, or placement new would overwrite it and leak the references it holds.
        if (nb::inst_ready(self)) nb::inst_destruct(self);
        new (nb::inst_ptr<PyStage>(self)) PyStage(std::move(s));
        // Until this mark is set, nanobind treats the instance as uninitialised and will not run
        // its destructor, so it must follow the construction.
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::arg("workflow").none(),
      nb::arg("input_mapper").none() = nb::none(), nb::arg("condition").none() = nb::none(),
      nb::sig("def __init__(self, name: str, workflow: Workflow, "
              "input_mapper: Callable[..., Any] | None = None, "
              "condition: Callable[..., Any] | None = None) -> None"));
  cls.def_prop_ro(
      "name", [](const PyStage& s) { return s.name; }, "The stage's name.");
  cls.def("__repr__", &stage_repr);
}

void PyClass<PyParallelStage>::declare(nb::class_<PyParallelStage>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name, nb::handle branches, nb::handle join_strategy) {
        PyParallelStage p;
        p.name = load_param<std::string>(name, "name");
        try {
          // Both a non-sequence and a wrong item end in the one catch below and are reported
          // against `branches`. Items gathered before the failure go away with the local `p`.
          for_each_sequence_item(branches, [&](nb::handle item) {
            downcast_class<PyStage>(item);
            p.branches.emplace_back(item);
          });
        } catch (nb::python_error& e) {
          throw argument_error(std::move(e), "branches");
        }
        p.join_strategy = join_arg(join_strategy);
        if (nb::inst_ready(self)) nb::inst_destruct(self);
        new (nb::inst_ptr<PyParallelStage>(self)) PyParallelStage(std::move(p));
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::arg("branches").none(),
      nb::arg("join_strategy").none() = nb::none(),
      nb::sig("def __init__(self, name: str, branches: Sequence[Stage], "
              "join_strategy: JoinStrategy | None = None) -> None"));
  cls.def_prop_ro(
      "name", [](const PyParallelStage& p) { return p.name; }, "The stage's name.");
  cls.def_prop_ro(
      "join_strategy",
      [](const PyParallelStage& p) {
        return enum_member<JoinStrategyNames>(static_cast<std::uint8_t>(p.join_strategy));
      },
      "The configured join strategy.");
  cls.def("__repr__", [](const PyParallelStage& p) {
    return "ParallelStage(name=" + quoted_form(p.name) +
           ", branches=" + std::to_string(p.branches.size()) +
           ", join_strategy=" + std::string(engine::join_strategy_name(p.join_strategy)) + ")";
  });
}

void PyClass<PyPipelineBuilder>::declare(nb::class_<PyPipelineBuilder>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle name) {
        Builder b;
        b.draft.name = load_param<std::string>(name, "name");
        if (nb::inst_ready(self)) nb::inst_destruct(self);
        new (nb::inst_ptr<Builder>(self)) Builder(std::move(b));
        nb::inst_mark_ready(self);
      },
      nb::arg("name").none(), nb::sig("def __init__(self, name: str) -> None"));
  cls.def(
      "stage",
      [](nb::handle self, nb::handle stage) {
        try {
          downcast_class<PyStage>(stage);
        } catch (nb::python_error& e) {
          throw argument_error(std::move(e), "stage");
        }
        return with_builder(self, [&](PipelineDraft& d) {
          // The builder keeps a reference to the `Stage`, not a copy, and `false` marks it as
          // sequential for `convert_stage_entry`.
          d.stages.push_back({false, PyRef(stage)});
        });
      },
      nb::arg("stage").none(), nb::sig("def stage(self, stage: Stage) -> PipelineBuilder"),
      "stage($self, stage)\n--\n\nAppend a sequential `Stage` to the pipeline.");
  cls.def(
      "parallel",
      [](nb::handle self, nb::handle parallel) {
        try {
          downcast_class<PyParallelStage>(parallel);
        } catch (nb::python_error& e) {
          throw argument_error(std::move(e), "parallel");
        }
        return with_builder(self, [&](PipelineDraft& d) {
          d.stages.push_back({true, PyRef(parallel)});
        });
      },
      nb::arg("parallel").none(),
      nb::sig("def parallel(self, parallel: ParallelStage) -> PipelineBuilder"),
      "parallel($self, parallel)\n--\n\nAppend a `ParallelStage` (multiple branches) to the "
      "pipeline.");
  cls.def(
      "timeout_per_stage",
      [](nb::handle self, nb::handle seconds) {
        // Converted before the borrow is taken, because reading a float can call a Python
        // `__float__` method.
        rt::Duration d = seconds_arg(seconds);
        return with_builder(self, [&](PipelineDraft& draft) { draft.timeout_per_stage = d; });
      },
      nb::arg("seconds").none(),
      nb::sig("def timeout_per_stage(self, seconds: float) -> PipelineBuilder"),
      "timeout_per_stage($self, seconds)\n--\n\nSet a per-stage timeout in seconds. Each stage's "
      "workflow will be\n"
      "given this duration before being considered timed out.");
  cls.def(
      "total_timeout",
      [](nb::handle self, nb::handle seconds) {
        rt::Duration d = seconds_arg(seconds);
        return with_builder(self, [&](PipelineDraft& draft) {
          draft.total_timeout = d;
          draft.total_timeout_set = true;
        });
      },
      nb::arg("seconds").none(),
      nb::sig("def total_timeout(self, seconds: float) -> PipelineBuilder"),
      "total_timeout($self, seconds)\n--\n\nSet the maximum wall-clock duration for the entire "
      "pipeline run, in\n"
      "seconds. Cumulative across all stages.");
  cls.def(
      "no_total_timeout",
      [](nb::handle self) {
        return with_builder(self, [](PipelineDraft& d) {
          // An empty value with the flag set records a decision for no limit. A later
          // `total_timeout` call overrides it, as the last call wins.
          d.total_timeout.reset();
          d.total_timeout_set = true;
        });
      },
      nb::sig("def no_total_timeout(self) -> PipelineBuilder"),
      "no_total_timeout($self)\n--\n\nDisable the pipeline-level total-timeout (run until every "
      "stage\ncompletes or "
      "fails).");
  cls.def(
      "retry_config",
      [](nb::handle self, nb::handle config) {
        // None is turned away here, before `retry_config_arg` sees it. The error is thrown and
        // caught on the spot only so that `argument_error` can add the parameter's name.
        if (config.is_none()) {
          try {
            raise_type_error(config, "RetryConfig");
          } catch (nb::python_error& e) {
            throw argument_error(std::move(e), "config");
          }
        }
        auto copy = retry_config_arg(config, "config");
        return with_builder(self, [&](PipelineDraft& d) {
          d.retry_config = copy;
          d.retry_config_set = true;
        });
      },
      nb::arg("config").none(),
      nb::sig("def retry_config(self, config: RetryConfig) -> PipelineBuilder"),
      "retry_config($self, config)\n--\n\nSet the pipeline-level default `RetryConfig` for every "
      "LLM call.\n"
      "Workflow / step / per-call overrides take precedence over this value.");
  cls.def(
      "no_retry",
      [](nb::handle self) {
        core::RetryConfig none;
        // Unlike `clear_retry_config`, this stores a real config with zero retries. The engine
        // therefore receives an explicit setting instead of falling back to its default.
        none.max_retries = 0;
        none.initial_delay_ms = 1000;
        none.max_delay_ms = 30000;
        none.honor_retry_after = true;
        none.jitter = true;
        auto copy = std::make_shared<const core::RetryConfig>(none);
        return with_builder(self, [&](PipelineDraft& d) {
          d.retry_config = copy;
          d.retry_config_set = true;
        });
      },
      nb::sig("def no_retry(self) -> PipelineBuilder"),
      "no_retry($self)\n--\n\nDisable retries at the pipeline level (`max_retries = 0`).");
  cls.def(
      "clear_retry_config",
      [](nb::handle self) {
        return with_builder(self, [](PipelineDraft& d) {
          d.retry_config.reset();
          d.retry_config_set = true;
        });
      },
      nb::sig("def clear_retry_config(self) -> PipelineBuilder"),
      "clear_retry_config($self)\n--\n\nClear any pipeline-level retry config (defer to next-outer "
      "scope).");
  cls.def(
      "on_persist",
      [](nb::handle self, nb::handle callback) {
        // Kept in a separate slot from the JSON callback, so a pipeline can have both. Calling
        // this again replaces the earlier typed callback only.
        return with_builder(self, [&](PipelineDraft& d) { d.on_persist = PyRef(callback); });
      },
      nb::arg("callback").none(),
      nb::sig(
          "def on_persist(self, callback: Callable[[PipelineSnapshot], Any]) -> PipelineBuilder"),
      "on_persist($self, callback)\n--\n\nSet a persist callback that receives a typed "
      "`PipelineSnapshot`\nafter each "
      "stage completes. The callback may be sync or async.");
  cls.def(
      "on_persist_json",
      [](nb::handle self, nb::handle callback) {
        return with_builder(self, [&](PipelineDraft& d) { d.on_persist_json = PyRef(callback); });
      },
      nb::arg("callback").none(),
      nb::sig("def on_persist_json(self, callback: Callable[[str], Any]) -> PipelineBuilder"),
      "on_persist_json($self, callback)\n--\n\nSet a persist callback that receives the snapshot "
      "as a JSON string\n"
      "after each stage completes. The callback may be sync or async.");
  cls.def("build", &builder_build, nb::sig("def build(self) -> Pipeline"),
          "build($self)\n--\n\nValidate and build the pipeline.\n\nRaises `PipelineError` if the "
          "pipeline has no "
          "stages or if any\nstage names are duplicated.");
  cls.def("__repr__", [](nb::handle self) {
    // A shared borrow is enough, since printing only reads. After `build` the count shows 0,
    // because the stages have moved to the pipeline.
    SharedRef<Builder> ref(downcast_class<Builder>(self));
    return "PipelineBuilder(name=" + quoted_form(ref.get().draft.name) +
           ", stages=" + std::to_string(ref.get().draft.stages.size()) + ")";
  });
}

void PyClass<PyPipeline>::declare(nb::class_<PyPipeline>& cls) {
  // `self` is positional-only in the signature, so an input that is itself named `self` can still
  // be passed as a keyword.
  keywords_method(
      cls, "start", &pipeline_start, nb::arg(), nb::arg("kwargs"),
      nb::sig("def start(self, /, **kwargs: typing.Any) -> typing.Coroutine[typing.Any, "
              "typing.Any, PipelineHandler]"),
      "start($self, /, **kwargs)\n--\n\nExecute the pipeline.\n\nArgs:\n    **kwargs: Initial "
      "input as keyword "
      "arguments. Wrapped into a\n        dict and passed as the pipeline input.\n\nReturns:\n "
      "   A "
      "`PipelineHandler` for awaiting the result, streaming events,\n    or pausing.");
  cls.def("resume", &pipeline_resume, nb::arg("snapshot").none(),
          nb::sig("def resume(self, snapshot: PipelineSnapshot) -> Awaitable[PipelineHandler]"),
          "resume($self, snapshot)\n--\n\nResume a pipeline from a previously captured "
          "snapshot.\n\nArgs:\n    "
          "snapshot: A `PipelineSnapshot` produced by `PipelineHandler.pause()`.\n\nReturns:\n    "
          "A new "
          "`PipelineHandler` for the resumed pipeline.");
  cls.def("__repr__", [](nb::handle self) {
    SharedRef<PyPipeline> ref(downcast_class<PyPipeline>(self));
    return "Pipeline(name=" + quoted_form(ref.get().draft.name) +
           ", stages=" + std::to_string(ref.get().draft.stages.size()) + ")";
  });
}

namespace {
// The constant exists for its initialiser, which registers the class getters while static objects
// are being set up, before any code asks for these names.
const bool registered = register_additions({
    {"PipelineBuilder", &class_getter<PyPipelineBuilder>},
    {"Pipeline", &class_getter<PyPipeline>},
    {"Stage", &class_getter<PyStage>},
    {"ParallelStage", &class_getter<PyParallelStage>},
    {"StageKind", &class_getter<PyStageKind>},
});
}  // namespace

}  // namespace vornex::py
