// The step runner: calls a Python step function under the interpreter lock; a coroutine result is awaited on
// the event loop that started the run, inside `_vornex_run_step`, while the engine waits without the lock.
#include "py/workflow/runner.h"

#include <mutex>

#include "core/session_ref.h"
#include "py/binding_error.h"
#include "py/engine_registry.h"
#include "py/session_refs.h"
#include "py/context/context.h"
#include "py/workflow/event.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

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

/// The Python task of one invocation, so that an abandoned invocation can cancel it.
struct LoopTask {
  PyRef task;              // set on the loop's thread once the task exists
  bool abandoned = false;  // read and written under the interpreter lock
};

WorkflowError step_failed(const std::string&, std::string message) {
  return core::WorkflowError::Other{core::BoxedError(BindingError::workflow(std::move(message)).display())};
}

std::string not_an_event(nb::handle value) {
  if (value.is_none()) return "'None' is not an instance of 'Event'";
  return "'" + type_qualname(value) + "' object is not an instance of 'Event'";
}

/// The text of the exception currently set, which is cleared.
std::string fetch_exception_text() {
  nb::python_error error;
  return exception_text(error.value());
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

/// One asynchronous invocation as the loop sees it: `_start` makes the task, `_done` converts its outcome
/// into the step's output right there, so the waiting engine task never needs the interpreter lock again.
struct PyStepCall {
  std::string step;
  PyRef coro;
  std::shared_ptr<LoopTask> slot;
  std::shared_ptr<std::optional<rt::OneshotSender<engine::Result<StepOutput>>>> sender;
};

template <>
struct PyClass<PyStepCall> {
  static constexpr const char* name = "_StepCall";
  static constexpr const char* doc = "One scheduled step coroutine.";
  static void declare(nb::class_<PyStepCall>& cls);
};

namespace {

void deliver_outcome(PyStepCall& call, engine::Result<StepOutput> outcome) {
  if (*call.sender) {
    (void)(*call.sender)->send(std::move(outcome));
    call.sender->reset();
  }
}

void step_call_start(nb::handle self, nb::handle loop) {
  PyStepCall& call = *nb::inst_ptr<PyStepCall>(self);
  nb::object coro = call.coro.object();
  call.coro = PyRef();
  if (call.slot->abandoned) {
    coro.attr("close")();
    return;
  }
  nb::object task = loop.attr("create_task")(coro);
  call.slot->task = PyRef(task);
  task.attr("add_done_callback")(self.attr("_done"));
}

void step_call_done(nb::handle self, nb::handle task) {
  PyStepCall& call = *nb::inst_ptr<PyStepCall>(self);
  try {
    if (PyObject_IsTrue(task.attr("cancelled")().ptr())) {
      deliver_outcome(call, std::unexpected(step_failed(call.step, "CancelledError: step coroutine was cancelled")));
      return;
    }
    nb::object exc = task.attr("exception")();
    if (!exc.is_none()) {
      deliver_outcome(call, std::unexpected(step_failed(call.step, exception_text(exc))));
      return;
    }
    nb::object result = task.attr("result")();
    deliver_outcome(call, convert_result(call.step, result));
  } catch (nb::python_error& e) {
    deliver_outcome(call, std::unexpected(step_failed(call.step, exception_text(e.value()))));
  }
}

/// Schedules `coro` as a task on the run's loop, in a copy of the run's context; the receiver gets the step's
/// output (interpreter lock held).
rt::OneshotReceiver<engine::Result<StepOutput>> schedule_on_loop(const std::string& step, const TaskLocals& locals,
                                                                 nb::object coro,
                                                                 const std::shared_ptr<LoopTask>& slot) {
  auto [tx, rx] = rt::oneshot<engine::Result<StepOutput>>();
  auto sender = std::make_shared<std::optional<rt::OneshotSender<engine::Result<StepOutput>>>>(std::move(tx));
  nb::object call = new_class_object(PyStepCall{step, PyRef(coro), slot, std::move(sender)});
  nb::object loop = locals.loop.object();
  nb::object kwargs = nb::dict();
  PyDict_SetItemString(kwargs.ptr(), "context", locals.context.get().ptr());
  nb::object args = nb::make_tuple(call.attr("_start"), loop);
  nb::object method = loop.attr("call_soon_threadsafe");
  nb::object handle = nb::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
  if (!handle.is_valid()) throw nb::python_error();
  return std::move(rx);
}

/// Cancels the invocation's Python task when the engine drops the invocation before it finished.
class CancelOnDrop {
 public:
  CancelOnDrop(std::shared_ptr<LoopTask> slot, PyRef loop) : slot_(std::move(slot)), loop_(std::move(loop)) {}
  ~CancelOnDrop() {
    if (finished_ || !slot_) return;
    // Python is touched only on a blocking-pool thread, never on a worker.
    rt::spawn_blocking([slot = std::move(slot_), loop = std::move(loop_)]() {
      nb::gil_scoped_acquire gil;
      slot->abandoned = true;
      if (slot->task) {
        try {
          loop.object().attr("call_soon_threadsafe")(slot->task.object().attr("cancel"));
        } catch (nb::python_error&) {
          // A closed loop has nothing left to cancel.
        }
      }
    });
  }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  void finish() { finished_ = true; }

 private:
  std::shared_ptr<LoopTask> slot_;
  PyRef loop_;
  bool finished_ = false;
};

/// How a step call started: a plain function has already produced its outcome; a coroutine is running on the
/// caller's loop and will deliver its outcome to `pending`.
struct StartedStep {
  std::optional<engine::Result<StepOutput>> outcome;
  std::optional<rt::OneshotReceiver<engine::Result<StepOutput>>> pending;
  std::shared_ptr<LoopTask> slot;
};

/// Calls the step's function under the interpreter lock. Runs on a blocking-pool thread: a runtime worker never
/// waits for the interpreter lock, so a Python thread that holds it while waiting for engine work always finds
/// a free worker.
StartedStep start_step(const std::shared_ptr<const StepShared>& step, const core::AnyEvent& event,
                       const core::Context& context, const std::shared_ptr<EngineSessionRegistry>& port) {
  nb::gil_scoped_acquire gil;
  StartedStep started;
  try {
    nb::object event_obj = event_from_engine(event, port);
    nb::object context_obj = new_context(context);
    nb::object handle = new_session_registry_handle(port);
    nb::object func = step->func.object();
    if (step->is_async) {
      nb::object coro = func(context_obj, event_obj);
      PyObject* helper = compile_run_step_helper();
      if (helper == nullptr) throw nb::python_error();
      nb::object wrapped = nb::borrow(helper)(handle, coro);
      started.slot = std::make_shared<LoopTask>();
      started.pending.emplace(schedule_on_loop(step->name, *step->locals, std::move(wrapped), started.slot));
      return started;
    }
    PyObject* var = init_session_registry_contextvar();
    if (var == nullptr) throw nb::python_error();
    nb::object token = nb::steal(PyObject_CallMethod(var, "set", "O", handle.ptr()));
    if (!token.is_valid()) throw nb::python_error();
    nb::object result = nb::steal(PyObject_Call(func.ptr(), nb::make_tuple(context_obj, event_obj).ptr(), nullptr));
    std::optional<std::string> error;
    if (!result.is_valid()) error = fetch_exception_text();
    PyObject* reset = PyObject_CallMethod(var, "reset", "O", token.ptr());
    Py_XDECREF(reset);
    PyErr_Clear();
    if (error) {
      started.outcome.emplace(std::unexpected(step_failed(step->name, std::move(*error))));
    } else {
      started.outcome.emplace(convert_result(step->name, result));
    }
  } catch (nb::python_error& e) {
    started.outcome.emplace(std::unexpected(step_failed(step->name, exception_text(e.value()))));
  }
  return started;
}

rt::awaitable<engine::Result<StepOutput>> run_in_scope(std::shared_ptr<const StepShared> step, core::EventPtr event,
                                                       core::Context context,
                                                       std::shared_ptr<core::SessionRefRegistry> registry) {
  auto port = std::make_shared<EngineSessionRegistry>(registry);
  // Captured by value: the blocking job may outlive this frame when the engine drops the step.
  std::shared_ptr<const core::AnyEvent> shared_event(std::move(event));
  auto call = rt::spawn_blocking([step, shared_event, context, port]() {
    return start_step(step, *shared_event, context, port);
  });
  auto joined = co_await call.join();
  if (!joined) co_return std::unexpected(step_failed(step->name, "RuntimeError: step call was dropped"));
  StartedStep started = std::move(*joined);
  if (started.outcome) co_return std::move(*started.outcome);
  CancelOnDrop cancel(started.slot, step->locals->loop);
  std::optional<engine::Result<StepOutput>> outcome = co_await started.pending->recv();
  cancel.finish();
  if (!outcome) co_return std::unexpected(step_failed(step->name, "RuntimeError: step coroutine was dropped"));
  co_return std::move(*outcome);
}

rt::awaitable<engine::Result<StepOutput>> run_python_step(std::shared_ptr<const StepShared> step,
                                                          core::EventPtr event, core::Context context) {
  std::shared_ptr<core::SessionRefRegistry> registry = co_await context.session_refs();
  co_return co_await core::with_session_registry(
      registry, run_in_scope(std::move(step), std::move(event), std::move(context), registry));
}

}  // namespace

void PyClass<PyStepCall>::declare(nb::class_<PyStepCall>& cls) {
  cls.def("_start", &step_call_start, nb::arg("loop"));
  cls.def("_done", &step_call_done, nb::arg("task"));
}

std::string exception_text(nb::handle exception) {
  std::string name = type_qualname(exception);
  PyObject* text = PyObject_Str(exception.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  std::string out = name + ": ";
  if (data == nullptr) {
    PyErr_Clear();
    out += "<exception str() failed>";
  } else {
    out.append(data, static_cast<std::size_t>(size));
  }
  Py_DECREF(text);
  return out;
}

std::shared_ptr<const TaskLocals> capture_task_locals() {
  nb::object asyncio = nb::module_::import_("asyncio");
  nb::object loop = asyncio.attr("get_running_loop")();
  nb::object contextvars = nb::module_::import_("contextvars");
  nb::object context = contextvars.attr("copy_context")();
  return std::make_shared<const TaskLocals>(TaskLocals{PyRef(loop), PyRef(context)});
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
  return engine::StepRegistration::create(wrapper.name, accepts, emits, std::move(handler),
                                          static_cast<std::size_t>(wrapper.max_concurrency), timeout);
}

}  // namespace vornex::py
