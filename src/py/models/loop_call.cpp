// Python work for engine tasks, done on the loop of the awaitable call that started them.
#include "py/models/loop_call.h"

#include <optional>

#include "py/call.h"
#include "py/cancel_on_drop.h"
#include "py/llm/response.h"
#include "py/models/run_usage.h"
#include "py/py_source.h"
#include "py/pyerr.h"
#include "runtime/in_span.h"
#include "runtime/oneshot.h"

namespace vornex::py {

namespace detail {
const rt::TaskLocal<LoopContextPtr> task_loop_context;
}

LoopContextPtr running_loop_context() {
  PyObject* loop = PyObject_CallMethod(asyncio_module().ptr(), "get_running_loop", nullptr);
  if (loop == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  nb::object owned = nb::steal(loop);
  auto context = std::make_shared<LoopContext>();
  context->loop = PyRef(owned);
  context->dispatcher = loop_dispatcher(owned);
  return context;
}

LoopContextPtr current_loop_context() {
  const LoopContextPtr* found = detail::task_loop_context.get();
  return found ? *found : nullptr;
}

namespace {

// Success is an empty outcome: the decoder has already stored the value where its caller reads it.
using Outcome = std::optional<LoopCallFailure>;

/// One call's state, shared by the engine side, the loop-thread job and the task's done callback.
struct Slot final : LoopWatcher {
  std::optional<rt::OneshotSender<Outcome>> sender;
  LoopDecoder decode;
  PyRef task;
  bool abandoned = false;  // the engine side gave up; loop thread only

  void finish(Outcome outcome) {
    if (sender) std::exchange(sender, std::nullopt)->send(std::move(outcome));
  }
  void loop_closed() override {
    task = PyRef();
    finish(LoopCallFailure{LoopCallFailure::Stage::Raised, "RuntimeError: Event loop is closed"});
  }
};

/// The task's done callback: its outcome to the engine side (loop thread, interpreter lock held).
void task_done(const std::shared_ptr<Slot>& slot, const std::shared_ptr<LoopDispatcher>& dispatcher,
               nb::handle task) {
  dispatcher->unwatch(*slot);
  slot->task = PyRef();
  try {
    if (nb::cast<bool>(task.attr("cancelled")())) {
      slot->finish(
          (LoopCallFailure{LoopCallFailure::Stage::Raised, "CancelledError: task was cancelled"}));
      return;
    }
    nb::object error = task.attr("exception")();
    if (!error.is_none()) {
      const bool stop = PyObject_IsInstance(error.ptr(), PyExc_StopAsyncIteration) == 1;
      slot->finish((LoopCallFailure{LoopCallFailure::Stage::Raised, exception_text(error), stop}));
      return;
    }
    slot->finish(slot->decode(task.attr("result")()));
  } catch (nb::python_error& e) {
    slot->finish((LoopCallFailure{LoopCallFailure::Stage::Decode, exception_text(e.value())}));
  }
}

/// The span current on the calling task, or null.
std::shared_ptr<const log::detail::SpanState> current_task_span() {
  const auto* span = rt::detail::current_span.get();
  return span != nullptr ? *span : nullptr;
}

/// Starts the call on the loop's thread (interpreter lock held).
void start_on_loop(const std::shared_ptr<Slot>& slot, const LoopContextPtr& context,
                   const std::function<nb::object()>& start, rt::OneshotSender<Outcome> sender,
                   const std::shared_ptr<engine::UsageRecorder>& usage,
                   const std::shared_ptr<const log::detail::SpanState>& span) {
  if (slot->abandoned) return;
  slot->sender.emplace(std::move(sender));
  // The Python work is part of the engine work that asked for it: model calls it makes count there
  // (or nowhere) and open their spans in its span, whatever context this job happens to run in.
  // Its task starts in that context.
  std::optional<EngineCallContext> usage_context;
  nb::object awaitable;
  try {
    usage_context.emplace(usage, span);
    awaitable = start();
  } catch (nb::python_error& e) {
    slot->finish((LoopCallFailure{LoopCallFailure::Stage::Setup, exception_text(e.value())}));
    return;
  }
  nb::object task;
  try {
    task =
        asyncio_module().attr("ensure_future")(awaitable, nb::arg("loop") = context->loop.object());
  } catch (nb::python_error& e) {
    slot->finish((LoopCallFailure{LoopCallFailure::Stage::Setup,
                                  "not awaitable: " + exception_text(e.value())}));
    return;
  }
  usage_context.reset();
  slot->task = PyRef(task);
  context->dispatcher->watch(slot);
  std::shared_ptr<LoopDispatcher> dispatcher = context->dispatcher;
  task.attr("add_done_callback")(
      nb::cpp_function([slot, dispatcher](nb::handle t) { task_done(slot, dispatcher, t); }));
}

}  // namespace

rt::awaitable<std::optional<LoopCallFailure>> run_on_loop(LoopContextPtr context,
                                                          std::function<nb::object()> start,
                                                          LoopDecoder decode) {
  if (!context) {
    co_return (LoopCallFailure{LoopCallFailure::Stage::Setup,
                               "RuntimeError: no running event loop to run Python code on (Python "
                               "models and middleware need an awaitable call)"});
  }
  auto [tx, rx] = rt::oneshot<Outcome>();
  auto slot = std::make_shared<Slot>();
  slot->decode = std::move(decode);
  // The sender travels with the job: a job dropped unrun (the loop closed) closes the channel.
  bool posted = context->dispatcher->post(
      [slot, context, start = std::move(start), tx = std::move(tx),
       usage = engine::current_usage_recorder(), span = current_task_span()]() mutable {
        start_on_loop(slot, context, start, std::move(tx), usage, span);
      });
  if (!posted) {
    co_return LoopCallFailure{LoopCallFailure::Stage::Setup, "RuntimeError: Event loop is closed"};
  }
  CancelOnDrop<Slot> cancel(slot, context->dispatcher);
  std::optional<Outcome> outcome = co_await rx.recv();
  cancel.finish();
  if (!outcome)
    co_return LoopCallFailure{LoopCallFailure::Stage::Raised, "RuntimeError: Event loop is closed"};
  co_return std::move(*outcome);
}

rt::awaitable<std::expected<llm::CompletionResponse, LoopCallFailure>> response_from_loop(
    LoopContextPtr context, std::function<nb::object()> start) {
  auto value = std::make_shared<llm::CompletionResponse>();
  auto decode = [value](nb::handle result) -> std::optional<LoopCallFailure> {
    PyObject* type = lazy_type_object<PyCompletionResponse>();
    if (type != nullptr &&
        PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
      *value = nb::inst_ptr<PyCompletionResponse>(result)->value;
      return std::nullopt;
    }
    PyErr_Clear();
    serde::Result<llm::CompletionResponse> read = from_py<llm::CompletionResponse>(result);
    if (!read) return LoopCallFailure{LoopCallFailure::Stage::Decode, read.error().text()};
    *value = std::move(*read);
    return std::nullopt;
  };
  std::optional<LoopCallFailure> failure =
      co_await run_on_loop(std::move(context), std::move(start), std::move(decode));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(*value);
}

}  // namespace vornex::py
