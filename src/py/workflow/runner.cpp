// The step runner. An asynchronous step is started on the thread of the event loop that started the run, through
// the loop's dispatcher: its coroutine runs there as a task inside `_vornex_run_step`, and the task's done callback
// converts the outcome, while the engine waits without the lock. A plain step is called on a blocking-pool thread.
#include "py/workflow/runner.h"

#include <mutex>

#include "core/session_ref.h"
#include "engine/usage_scope.h"
#include "py/binding_error.h"
#include "py/bridge.h"
#include "py/cancel_on_drop.h"
#include "py/context/context.h"
#include "py/engine_registry.h"
#include "py/fatal.h"
#include "py/gil.h"
#include "py/gil_once.h"
#include "py/loop_dispatch.h"
#include "py/session_refs.h"
#include "py/workflow/event.h"
#include "runtime/in_span.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace vornex::py {
namespace {

using engine::StepOutput;
using engine::WorkflowError;

/// What one invocation needs, shared by every invocation of the step.
struct StepShared {
  std::string name;
  PyRef func;
  std::shared_ptr<const TaskLocals> locals;
  bool is_async = false;
};

WorkflowError step_failed(const std::string&, std::string message) {
  return core::WorkflowError::Other{core::BoxedError(BindingError::workflow(std::move(message)).display())};
}

/// One asynchronous invocation on the loop: its Python task, so that an abandoned invocation can cancel it, and
/// the channel of its outcome. Touched on the loop's thread only, once posted there.
struct LoopTask final : LoopWatcher {
  std::string step;
  // Given to the slot when the invocation starts on the loop; until then the start job holds it, so that a
  // job dropped with a closing loop closes the channel.
  std::optional<rt::OneshotSender<engine::Result<StepOutput>>> sender;
  PyRef task;              // set while the task runs
  PyRef step_coro;         // the step function's coroutine, while the task runs
  bool abandoned = false;  // the engine dropped the invocation
  bool finished = false;

  explicit LoopTask(std::string step) : step(std::move(step)) {}

  /// Hands the outcome to the waiting engine task (at most once) and lets go of the task.
  void finish(engine::Result<StepOutput> outcome) {
    task = PyRef();
    step_coro = PyRef();
    if (finished) return;
    finished = true;
    if (sender) (void)sender->send(std::move(outcome));
    sender.reset();
  }

  void loop_closed() override {
    nb::object pending = task.object();
    nb::object inner = step_coro.object();
    finish(std::unexpected(step_failed(step, "RuntimeError: Event loop is closed")));
    // The closed loop will never run the coroutines on: close them now (their cleanup runs, and no never-awaited
    // warning), the task's own first so that it unwinds through the step's.
    if (pending.is_valid()) {
      nb::object outer = nb::steal(PyObject_CallMethod(pending.ptr(), "get_coro", nullptr));
      if (outer.is_valid()) Py_XDECREF(PyObject_CallMethod(outer.ptr(), "close", nullptr));
      PyErr_Clear();
    }
    if (inner.is_valid()) Py_XDECREF(PyObject_CallMethod(inner.ptr(), "close", nullptr));
    PyErr_Clear();
  }
};

std::string not_an_event(nb::handle value) {
  if (value.is_none()) return "'None' is not an instance of 'Event'";
  return "'" + type_qualname(value) + "' object is not an instance of 'Event'";
}

/// A step's return value as its output (interpreter lock held).
engine::Result<StepOutput> convert_result(const std::string& step, nb::handle result) {
  if (result.is_none()) return StepOutput::none();
  if (PyList_Check(result.ptr())) {
    std::vector<core::EventPtr> events;
    Py_ssize_t n = PyList_GET_SIZE(result.ptr());
    events.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.ptr()); ++i) {
      nb::handle item(PyList_GET_ITEM(result.ptr(), i));
      PyEvent* event = as_event(item);
      if (event == nullptr) return std::unexpected(step_failed(step, not_an_event(item)));
      SharedRef<PyEvent> guard(*event);
      events.push_back(event_to_engine(*event));
    }
    return StepOutput::multiple(std::move(events));
  }
  if (PyEvent* event = as_event(result)) {
    SharedRef<PyEvent> guard(*event);
    return StepOutput::single(event_to_engine(*event));
  }
  return std::unexpected(
      step_failed(step, "step must return an Event, list of Events, or None: " + not_an_event(result)));
}

}  // namespace

/// The reply of one asynchronous invocation, called by its task with the outcome.
struct PyStepCall {
  std::shared_ptr<const StepShared> step;
  std::shared_ptr<LoopTask> slot;
};

template <>
struct PyClass<PyStepCall> {
  static constexpr const char* name = "_StepCall";
  static constexpr const char* doc = "One scheduled step coroutine.";
  static void declare(nb::class_<PyStepCall>& cls);
};

namespace {

/// The span of the step execution, as the engine task that runs it sees it.
using StepSpan = std::weak_ptr<const log::detail::SpanState>;
/// The run's usage recorder, which the step's model calls record into; weak, like the span.
using RunUsage = std::weak_ptr<engine::UsageRecorder>;
StepSpan current_step_span_of_task() {
  const auto* span = rt::detail::current_span.get();
  return span != nullptr ? StepSpan(*span) : StepSpan();
}

/// The step task's own coroutine, compiled once: it awaits `_vornex_run_step(handle, coro)` and hands the outcome
/// to `reply` itself, so the loop needs no extra turn for a done callback. Cancellation (and the other
/// non-`Exception` errors) goes on after the reply so that the task ends cancelled. A reply that fails is replied
/// as the step's failure: the engine waits for exactly one reply, and the step's permit with it.
struct StepTaskCode {
  PyObject* coroutine_function = nullptr;  // _vornex_step_task(reply, handle, coro)
  PyObject* cancelled_error = nullptr;     // asyncio.CancelledError
};

const StepTaskCode* step_task_code() {
  static GilOnce once;
  static StepTaskCode code;
  once.run([] {
    PyObject* run_step = compile_run_step_helper();
    if (run_step == nullptr) return false;
    static constexpr const char* kSource =
        "async def _vornex_step_task(reply, handle, coro):\n"
        "    try:\n"
        "        result = await _vornex_run_step(handle, coro)\n"
        "    except BaseException as error:\n"
        "        reply(False, error)\n"
        "        if not isinstance(error, Exception):\n"
        "            raise\n"
        "    else:\n"
        "        try:\n"
        "            reply(True, result)\n"
        "        except BaseException as error:\n"
        "            reply(False, error)\n"
        "            raise\n";
    nb::object globals = nb::steal(PyDict_New());
    if (!globals.is_valid()) return false;
    if (PyDict_SetItemString(globals.ptr(), "_vornex_run_step", run_step) < 0 ||
        PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0) {
      return false;
    }
    nb::object compiled = nb::steal(Py_CompileString(kSource, "<string>", Py_file_input));
    if (!compiled.is_valid()) return false;
    nb::object ran = nb::steal(PyEval_EvalCode(compiled.ptr(), globals.ptr(), globals.ptr()));
    if (!ran.is_valid()) return false;
    PyObject* fn = PyDict_GetItemString(globals.ptr(), "_vornex_step_task");
    nb::object asyncio = nb::steal(PyImport_ImportModule("asyncio"));
    if (fn == nullptr || !asyncio.is_valid()) return false;
    PyObject* cancelled = PyObject_GetAttrString(asyncio.ptr(), "CancelledError");
    if (cancelled == nullptr) return false;
    code.coroutine_function = Py_NewRef(fn);  // both kept for the life of the process
    code.cancelled_error = cancelled;
    return true;
  });
  return once.done() ? &code : nullptr;
}

/// The step task's reply (the loop's thread, interpreter lock held): converts the outcome into the step's output
/// right there, so the waiting engine task never needs the interpreter lock.
void step_call_reply(PyStepCall& call, bool ok, nb::handle value) {
  call.step->locals->dispatcher->unwatch(*call.slot);
  const std::string& step = call.step->name;
  engine::Result<StepOutput> outcome = StepOutput::none();
  if (ok) {
    try {
      outcome = convert_result(step, value);
    } catch (nb::python_error& e) {
      outcome = std::unexpected(step_failed(step, exception_text(e.value())));
    }
  } else if (PyObject_IsInstance(value.ptr(), step_task_code()->cancelled_error) == 1) {
    outcome = std::unexpected(step_failed(step, "CancelledError: step coroutine was cancelled"));
  } else {
    PyErr_Clear();
    outcome = std::unexpected(step_failed(step, exception_text(value)));
  }
  // The engine routes the outcome here, most often straight to another step of this run on this
  // loop.
  call.step->locals->dispatcher->hand_back([&] { call.slot->finish(std::move(outcome)); });
}

/// The step task's coroutine: `func(context, event)` awaited inside `_vornex_run_step`, so that the task sees the
/// run's registry, with the outcome going to `reply`.
nb::object step_coroutine(const StepShared& step, const core::AnyEvent& event,
                          const core::Context& context,
                          const std::shared_ptr<EngineSessionRegistry>& port, nb::handle reply,
                          LoopTask& slot, const StepSpan& span, const RunUsage& usage) {
  nb::object event_obj = event_from_engine(event, port);
  nb::object context_obj = new_context(context);
  nb::object handle = new_session_registry_handle(port, span, usage);
  PyObject* call_args[3] = {nullptr, context_obj.ptr(), event_obj.ptr()};
  nb::object coro = nb::steal(
      PyObject_Vectorcall(step.func.get().ptr(), call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!coro.is_valid()) throw nb::python_error();
  const StepTaskCode* code = step_task_code();
  nb::object wrapped;
  if (code != nullptr) {
    PyObject* task_args[4] = {nullptr, reply.ptr(), handle.ptr(), coro.ptr()};
    wrapped = nb::steal(PyObject_Vectorcall(code->coroutine_function, task_args + 1,
                                            3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (!wrapped.is_valid()) {
    nb::python_error error;
    PyObject* closed = PyObject_CallMethod(coro.ptr(), "close", nullptr);  // never awaited: no warning
    Py_XDECREF(closed);
    PyErr_Clear();
    error.restore();
    throw nb::python_error();
  }
  slot.step_coro = PyRef(coro);
  return wrapped;
}

/// `loop.create_task(coro, context=context)`.
nb::object create_task(nb::handle loop, nb::handle coro, nb::handle context) {
  static PyObject* context_kw = [] {
    PyObject* names = Py_BuildValue("(s)", "context");
    if (names == nullptr) fatal("could not build the keyword names of create_task");
    return names;  // kept for the life of the process
  }();
  static PyObject* method = [] {
    PyObject* name = PyUnicode_InternFromString("create_task");
    if (name == nullptr) fatal("could not build the name create_task");
    return name;  // kept for the life of the process
  }();
  PyObject* args[3] = {loop.ptr(), coro.ptr(), context.ptr()};
  nb::object task = nb::steal(PyObject_VectorcallMethod(method, args, 2, context_kw));
  if (!task.is_valid()) throw nb::python_error();
  return task;
}

/// Starts one invocation of an asynchronous step as a task on the run's loop, in a copy of the run's context
/// (the loop's thread, interpreter lock held); the outcome goes to the slot's sender.
void start_on_loop(const std::shared_ptr<const StepShared>& step, const core::AnyEvent& event,
                   const core::Context& context, const std::shared_ptr<EngineSessionRegistry>& port,
                   const std::shared_ptr<LoopTask>& slot,
                   rt::OneshotSender<engine::Result<StepOutput>> sender, const StepSpan& span,
                   const RunUsage& usage) {
  if (slot->abandoned) return;
  slot->sender.emplace(std::move(sender));
  try {
    nb::object reply = new_class_object(PyStepCall{step, slot});
    nb::object coro = step_coroutine(*step, event, context, port, reply, *slot, span, usage);
    nb::object task_context = nb::steal(PyContext_Copy(step->locals->context.get().ptr()));
    if (!task_context.is_valid()) throw nb::python_error();
    // A loop that closes before the task replies never runs it to the end: the slot hears of the close instead.
    step->locals->dispatcher->watch(slot);
    slot->task = PyRef(create_task(step->locals->loop.get(), coro, task_context));
  } catch (nb::python_error& e) {
    step->locals->dispatcher->unwatch(*slot);
    slot->finish(std::unexpected(step_failed(step->name, exception_text(e.value()))));
  }
}

/// Calls a plain step function under the interpreter lock. Runs on a blocking-pool thread: a runtime worker never
/// waits for the interpreter lock, so a Python thread that holds it while waiting for engine work always finds a
/// free worker.
engine::Result<StepOutput> call_plain_step(const StepShared& step, const core::AnyEvent& event,
                                           const core::Context& context,
                                           const std::shared_ptr<EngineSessionRegistry>& port,
                                           const StepSpan& span, const RunUsage& usage) {
  GilScope gil;
  engine::Result<StepOutput> outcome = StepOutput::none();
  try {
    nb::object event_obj = event_from_engine(event, port);
    nb::object context_obj = new_context(context);
    nb::object handle = new_session_registry_handle(port, span, usage);
    nb::object func = step.func.object();
    PyObject* var = init_session_registry_contextvar();
    if (var == nullptr) throw nb::python_error();
    nb::object token = nb::steal(PyContextVar_Set(var, handle.ptr()));
    if (!token.is_valid()) throw nb::python_error();
    nb::object result = nb::steal(PyObject_Call(func.ptr(), nb::make_tuple(context_obj, event_obj).ptr(), nullptr));
    std::optional<std::string> error;
    if (!result.is_valid()) error = current_exception_text();
    if (PyContextVar_Reset(var, token.ptr()) < 0) PyErr_Clear();
    if (error) {
      outcome = std::unexpected(step_failed(step.name, std::move(*error)));
    } else {
      outcome = convert_result(step.name, result);
    }
  } catch (nb::python_error& e) {
    outcome = std::unexpected(step_failed(step.name, exception_text(e.value())));
  }
  release_deferred_objects();
  return outcome;
}

rt::awaitable<engine::Result<StepOutput>> run_plain(std::shared_ptr<const StepShared> step, core::EventPtr event,
                                                    core::Context context,
                                                    std::shared_ptr<EngineSessionRegistry> port) {
  rt::Permit turn = co_await plain_call_turns().acquire();
  // Captured by value: the blocking job may outlive this frame when the engine drops the step. The
  // turn goes with the job, so that it is given back when the call really ends.
  std::shared_ptr<const core::AnyEvent> shared_event(std::move(event));
  auto call = rt::spawn_blocking([step, shared_event, context, port, turn = std::move(turn),
                                  span = current_step_span_of_task(),
                                  usage = RunUsage(engine::current_usage_recorder())]() {
    return call_plain_step(*step, *shared_event, context, port, span, usage);
  });
  auto joined = co_await call.join();
  if (!joined) co_return std::unexpected(step_failed(step->name, "RuntimeError: step call was dropped"));
  co_return std::move(*joined);
}

rt::awaitable<engine::Result<StepOutput>> run_async(std::shared_ptr<const StepShared> step, core::EventPtr event,
                                                    core::Context context,
                                                    std::shared_ptr<EngineSessionRegistry> port) {
  auto [tx, rx] = rt::oneshot<engine::Result<StepOutput>>();
  auto slot = std::make_shared<LoopTask>(step->name);
  const std::shared_ptr<LoopDispatcher>& dispatcher = step->locals->dispatcher;
  bool posted =
      dispatcher->post([step, event = std::shared_ptr<const core::AnyEvent>(std::move(event)),
                        context = std::move(context), port = std::move(port), slot,
                        tx = std::move(tx), span = current_step_span_of_task(),
                        usage = RunUsage(engine::current_usage_recorder())]() mutable {
        start_on_loop(step, *event, context, port, slot, std::move(tx), span, usage);
      });
  if (!posted) co_return std::unexpected(step_failed(step->name, "RuntimeError: Event loop is closed"));
  CancelOnDrop<LoopTask> cancel(slot, dispatcher);
  std::optional<engine::Result<StepOutput>> outcome = co_await rx.recv();
  cancel.finish();
  if (!outcome) {
    co_return std::unexpected(step_failed(step->name, dispatcher->closed() ? "RuntimeError: Event loop is closed"
                                                                           : "RuntimeError: step coroutine was dropped"));
  }
  co_return std::move(*outcome);
}

rt::awaitable<engine::Result<StepOutput>> run_python_step(std::shared_ptr<const StepShared> step,
                                                          core::EventPtr event, core::Context context) {
  std::shared_ptr<core::SessionRefRegistry> registry = co_await context.session_refs();
  auto port = std::make_shared<EngineSessionRegistry>(registry);
  if (step->is_async) {
    co_return co_await core::with_session_registry(
        registry, run_async(std::move(step), std::move(event), std::move(context), std::move(port)));
  }
  co_return co_await core::with_session_registry(
      registry, run_plain(std::move(step), std::move(event), std::move(context), std::move(port)));
}

}  // namespace

void PyClass<PyStepCall>::declare(nb::class_<PyStepCall>& cls) {
  // A step that returns None replies with None: the value must be accepted as it is.
  cls.def("__call__", &step_call_reply, nb::arg("ok"), nb::arg("value").none());
}

engine::Result<engine::StepRegistration> python_step_registration(const PyStepWrapper& wrapper,
                                                                   std::shared_ptr<const TaskLocals> locals,
                                                                   std::optional<engine::Duration> timeout) {
  auto shared = std::make_shared<const StepShared>(StepShared{wrapper.name, wrapper.func, std::move(locals), wrapper.is_async});
  std::vector<std::string_view> accepts(wrapper.accepts.begin(), wrapper.accepts.end());
  std::vector<std::string_view> emits(wrapper.emits.begin(), wrapper.emits.end());
  engine::StepHandlerFn handler = [shared](core::EventPtr event, core::Context context) {
    return run_python_step(shared, std::move(event), std::move(context));
  };
  if (wrapper.max_concurrency > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(WorkflowError::ValidationFailed{"max_concurrency is too large"});
  }
  auto registration =
      engine::StepRegistration::create(wrapper.name, accepts, emits, std::move(handler),
                                       static_cast<std::size_t>(wrapper.max_concurrency), timeout);
  // Both kinds only post their call to the loop or the blocking pool before they wait.
  if (registration) registration->hands_off = true;
  return registration;
}

}  // namespace vornex::py
