// WorkflowHandler, _EventStream and WorkflowResult: the caller's grip on one run and the run's outcome.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/workflow/handler.h"

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/session_ref.h"
#include "py/engine_errors.h"
#include "py/engine_registry.h"
#include "py/extract.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "serde/numbers.h"

namespace vornex::py {
namespace {

// Turns engine runs into Python objects and Python calls into engine operations.
// start_handler_future awaits the engine's start, and ToPy<StartedRun> splits the new handler into
// a locked slot, an event stream and a session registry. Control, snapshot and usage calls go
// through with_slot, which holds the slot's lock, while handler_result empties the slot, so later
// slot calls fail as consumed. Event iteration uses the stream alone and does not depend on the
// slot. Coroutines return plain C++ records, and the ToPy specializations build the Python objects
// from them.
template <typename T>
using Res = std::expected<T, BindingError>;

/// What resolves to the empty tuple.
struct Unit {};
/// A started run, before it becomes a `WorkflowHandler`.
struct StartedRun {
  engine::WorkflowHandler handler;
};
/// A finished run, before it becomes a `WorkflowResult`.
struct FinishedRun {
  engine::WorkflowResult result;
};
/// The next streamed event; none at the end of the stream.
struct StreamedEvent {
  // Null marks the end of the stream, and the conversion turns that into StopAsyncIteration.
  std::shared_ptr<const core::AnyEvent> event;
  // Travels with the event because the conversion to Python needs it; left null at the end of the
  // stream.
  std::shared_ptr<core::SessionRefRegistry> registry;
};
// A type of its own, so that ToPy can be specialized for a run's token totals.
struct UsageTotals {
  core::TokenUsage usage;
};

BindingError from_engine(core::WorkflowError e) { return binding_error_from_workflow_error(std::move(e)); }
// Shared by with_slot and handler_result, so a handler whose result was taken reports the same
// error from either path.
BindingError consumed() {
  return BindingError::workflow("Handler already consumed");
}

// Wraps the registry in the adapter that event conversion expects. A null registry yields a null
// port rather than an adapter around nothing.
RegistryPtr port_of(const std::shared_ptr<core::SessionRefRegistry>& registry) {
  if (!registry) return nullptr;
  return std::make_shared<EngineSessionRegistry>(registry);
}


/// The cost as the shortest plain decimal, without a fraction when integral.
std::string cost_text(double v) {
  std::string text = serde::display_float(v);
  // A text of "2.0" becomes "2", while "0.25" stays as it is. The length test makes sure at least
  // one character remains before the dropped suffix.
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

template <>
struct ToPy<Unit> {
  // PyTuple_New returns a new reference, so it is stolen here; borrowing it would leak one count.
  static nb::object convert(Unit) { return nb::steal(PyTuple_New(0)); }
  static std::string stub() { return "tuple[()]"; }
};
template <>
struct ToPy<StartedRun> {
  static nb::object convert(StartedRun&& run) {
    // The stream and the registry must be taken out before the handler moves into the slot. The
    // braces below evaluate left to right, so by the time the later members are built the handler
    // is already moved from.
    std::optional<engine::EventStream> stream = run.handler.take_stream();
    std::shared_ptr<core::SessionRefRegistry> registry = run.handler.session_refs();
    PyWorkflowHandler out{std::make_shared<HandlerSlot>(std::move(run.handler)), RunEventStream(std::move(*stream)),
                          std::move(registry)};
    return new_class_object(std::move(out));
  }
  static std::string stub() { return "WorkflowHandler"; }
};
template <>
struct ToPy<FinishedRun> {
  static nb::object convert(FinishedRun&& run) {
    engine::WorkflowResult& r = run.result;
    // port_of copies the shared pointer, so this has to come before the next line moves
    // session_refs into the result object.
    nb::object event = event_from_engine(*r.event, port_of(r.session_refs));
    return new_class_object(PyWorkflowResult{PyRef(event), std::move(r.session_refs), r.usage_total, r.cost_total_usd});
  }
  static std::string stub() { return "WorkflowResult"; }
};
template <>
struct ToPy<StreamedEvent> {
  static nb::object convert(StreamedEvent&& e) {
    // Python's async for loop ends on this exception, so the end of the stream never surfaces as
    // an event.
    if (!e.event) raise_py(PyExc_StopAsyncIteration, "stream exhausted");
    return event_from_engine(*e.event, port_of(e.registry));
  }
  static std::string stub() { return "Event"; }
};
template <>
struct ToPy<UsageTotals> {
  static nb::object convert(UsageTotals&& u) { return token_usage_to_py(u.usage); }
  static std::string stub() { return "TokenUsage"; }
};

nb::object start_handler_future(std::function<rt::awaitable<engine::Result<engine::WorkflowHandler>>()> start) {
  // The callable is passed as a coroutine parameter, not captured. Parameters are moved into the
  // coroutine frame, whereas a capture would live in this local closure, which is gone once the
  // function returns and the coroutine is still running.
  auto work = [](std::function<rt::awaitable<engine::Result<engine::WorkflowHandler>>()> start)
      -> rt::awaitable<Res<StartedRun>> {
    engine::Result<engine::WorkflowHandler> handler = co_await start();
    // An engine failure to start becomes a binding error here, so no WorkflowHandler is created
    // for it.
    if (!handler) co_return std::unexpected(from_engine(std::move(handler.error())));
    co_return StartedRun{std::move(*handler)};
  };
  return future_into_py(work(std::move(start)));
}

namespace {

/// Runs `op` on the handler in the slot while holding the slot lock; "Handler already consumed" once empty.
template <typename T, typename Op>
Awaitable<Res<T>> with_slot(const PyWorkflowHandler& self, Op op) {
  // The slot pointer and the operation are parameters, so the coroutine frame keeps both alive
  // until it finishes. That holds even if Python drops the handler object meanwhile, and it keeps
  // valid the captures that a suspended operation still uses.
  auto body = [](std::shared_ptr<HandlerSlot> slot, Op op) -> rt::awaitable<Res<T>> {
    // The guard lives until the operation has completed, so slot operations on one handler run one
    // at a time. A pause issued during a slow snapshot waits for that snapshot.
    auto guard = co_await slot->lock();
    if (!guard->has_value()) co_return std::unexpected(consumed());
    co_return co_await op(**guard);
  };
  return {body(self.slot, std::move(op))};
}

/// A control message: queued at once, resolving to ().
template <engine::Result<void> (engine::WorkflowHandler::*Send)() const>
Awaitable<Res<Unit>> control(const PyWorkflowHandler& self) {
  // The engine method is a template argument, so pause, resume_in_place and abort share this body
  // and differ only in the member function called.
  return with_slot<Unit>(self, [](engine::WorkflowHandler& h) -> rt::awaitable<Res<Unit>> {
    // The send itself does not suspend. Success means the engine accepted the message, not that
    // the run has already acted on it.
    if (auto sent = (h.*Send)(); !sent)
      co_return std::unexpected(from_engine(std::move(sent.error())));
    co_return Unit{};
  });
}

// Takes the engine handler out of the slot and then awaits the run's end. Taking it out is what
// makes the result awaitable only once.
Awaitable<Res<FinishedRun>> handler_result(const PyWorkflowHandler& self) {
  auto body = [](std::shared_ptr<HandlerSlot> slot) -> rt::awaitable<Res<FinishedRun>> {
    // Declared outside the locked block because the handler must outlive the lock and stay in the
    // frame while its result is awaited.
    std::optional<engine::WorkflowHandler> handler;
    {
      // The lock covers only the hand-over. Held across the wait below, it would block every other
      // slot call until the run ended instead of letting it fail at once as consumed.
      auto guard = co_await slot->lock();
      if (!guard->has_value()) co_return std::unexpected(consumed());
      handler.emplace(std::move(**guard));
      // Moving from the contained handler leaves the optional engaged, so it must be reset
      // explicitly. Without this, has_value would stay true and later calls would work on a
      // moved-from handler.
      guard->reset();
    }
    engine::Result<engine::WorkflowResult> result = co_await std::move(*handler).result();
    // The slot is already empty at this point, so awaiting the result again after a failed run
    // gives the consumed error, not the run's error a second time.
    if (!result) co_return std::unexpected(from_engine(std::move(result.error())));
    co_return FinishedRun{std::move(*result)};
  };
  return {body(self.slot)};
}

// Captures the state and serializes it under the slot lock. Either step can fail, and both
// failures are reported through the same workflow error conversion.
Awaitable<Res<std::string>> handler_snapshot(const PyWorkflowHandler& self) {
  return with_slot<std::string>(self, [](engine::WorkflowHandler& h) -> rt::awaitable<Res<std::string>> {
    engine::Result<core::WorkflowSnapshot> snapshot = co_await h.snapshot();
    if (!snapshot) co_return std::unexpected(from_engine(std::move(snapshot.error())));
    std::expected<std::string, core::WorkflowError> text = core::workflow_snapshot_to_json(*snapshot);
    if (!text) co_return std::unexpected(from_engine(std::move(text.error())));
    co_return std::move(*text);
  });
}

// Accepts either an InputResponseEvent alone or an id string with a response. Both forms are
// reduced to a C++ string and a JSON value before the coroutine is created, so argument errors are
// raised by the call itself and the coroutine touches no Python objects.
nb::object handler_respond(const PyWorkflowHandler& self, nb::handle request_id, nb::handle response) {
  std::string id;
  json::Value value;
  PyObject* response_type = lazy_type_object<PyInputResponseEvent>();
  // A null type object means that a Python exception is already set; python_error picks it up and
  // carries it on.
  if (response_type == nullptr) throw nb::python_error();
  // The check accepts subclasses too. In this form the id and the value both come from the event,
  // and a separately passed response is ignored.
  if (PyObject_TypeCheck(request_id.ptr(), reinterpret_cast<PyTypeObject*>(response_type))) {
    SharedRef<PyInputResponseEvent> event = extract_pyref<PyInputResponseEvent>(request_id);
    id = event.get().request_id;
    value = event.get().response;
  } else {
    id = extract_str(request_id);
    // An explicit None counts as a missing response, so None cannot be sent as the answer through
    // the string form.
    if (!response.is_valid() || response.is_none()) {
      raise_py(PyExc_TypeError, "respond_to_input: 'response' is required when 'request_id' is a string");
    }
    value = py_to_json(response);
  }
  return to_py(with_slot<Unit>(
      self,
      [id = std::move(id),
       value = std::move(value)](engine::WorkflowHandler& h) mutable -> rt::awaitable<Res<Unit>> {
        // Moving out of the captures is why the lambda is mutable. It also means the operation can
        // run only once, which with_slot respects.
        if (auto sent = h.respond_to_input(std::move(id), std::move(value)); !sent) {
          co_return std::unexpected(from_engine(std::move(sent.error())));
        }
        co_return Unit{};
      }));
}

// Reads the running total without waiting for the run to end. Once the result has been taken the
// slot is empty, and the total must be read from the WorkflowResult instead.
Awaitable<Res<UsageTotals>> handler_usage(const PyWorkflowHandler& self) {
  return with_slot<UsageTotals>(self, [](engine::WorkflowHandler& h) -> rt::awaitable<Res<UsageTotals>> {
    co_return UsageTotals{h.usage_total()};
  });
}

// Follows the same slot rule as handler_usage: available during the run, consumed after the result
// is taken.
Awaitable<Res<double>> handler_cost(const PyWorkflowHandler& self) {
  return with_slot<double>(self, [](engine::WorkflowHandler& h) -> rt::awaitable<Res<double>> {
    co_return h.cost_total_usd();
  });
}

// Folds the two ways a stream can end into one null event: no item at all, or an item of the end
// sentinel type. The emptiness test comes first because the type test dereferences the item.
StreamedEvent streamed(std::optional<std::shared_ptr<const core::AnyEvent>> item,
                       std::shared_ptr<core::SessionRefRegistry> registry) {
  if (!item || (*item)->event_type() == core::kStreamEndType) return StreamedEvent{nullptr, nullptr};
  return StreamedEvent{std::move(*item), std::move(registry)};
}

// Prepares a coroutine that waits for the next item and, if one is already waiting, also fills in
// the ready value. Both paths go through streamed, so a waiting sentinel ends the iteration just
// as one that arrives later does. The coroutine gets its own copies of stream and registry and
// does not rely on the iterator object staying alive.
Awaitable<StreamedEvent> stream_next(const PyEventStreamIter& self) {
  auto body = [](RunEventStream stream, std::shared_ptr<core::SessionRefRegistry> registry)
      -> rt::awaitable<StreamedEvent> { co_return streamed(co_await stream.next(), std::move(registry)); };
  Awaitable<StreamedEvent> out{body(self.stream, self.registry)};
  // An event already waiting is handed over at once, without a runtime task and two thread hand-offs.
  if (auto ready = self.stream.try_next()) out.ready.emplace(streamed(std::move(*ready), self.registry));
  return out;
}

}  // namespace

void PyClass<PyWorkflowHandler>::declare(nb::class_<PyWorkflowHandler>& cls) {
  bind::method<&handler_result>(
      cls, "result",
      "result($self)\n--\n\nAwait the final workflow result.\n\n"
      "A ``WorkflowResult`` whose ``result`` is what the final ``StopEvent`` carried. It may be\n"
      "awaited once; a failed run raises (``RuntimeError`` \"Workflow error: ...\", or\n"
      "``TimeoutError`` when the run ran out of time).");
  // Each call builds a new iterator object from copies of the stream and registry. The slot is not
  // involved, so this also works after result() has been awaited.
  cls.def(
      "stream_events",
      [](const PyWorkflowHandler& self) { return new_class_object(PyEventStreamIter{self.stream, self.registry}); },
      "stream_events($self)\n--\n\nCreate an async iterator over intermediate events.");
  bind::method<&control<&engine::WorkflowHandler::pause>>(
      cls, "pause",
      "pause($self)\n--\n\nPause the running workflow.\n\n"
      "Steps already running finish; no new event is routed until\n"
      "``resume_in_place``. The run's time-out keeps running.");
  bind::method<&control<&engine::WorkflowHandler::resume_in_place>>(
      cls, "resume_in_place", "resume_in_place($self)\n--\n\nResume a paused workflow in place.");
  bind::method<&handler_snapshot>(
      cls, "snapshot",
      "snapshot($self)\n--\n\nCapture a snapshot of the current workflow state.\n\n"
      "Resolves to the snapshot as JSON text, for ``Workflow.resume`` (in this process or\n"
      "another) or ``WorkflowSnapshot.from_json``. The run goes on; ``abort()`` ends it.\n"
      "A run waiting for input keeps the request in the snapshot's metadata under\n"
      "\"__input_request\" (its ``request_id``, ``prompt`` and ``metadata``).");
  cls.def(
      "respond_to_input", &handler_respond, nb::arg("request_id").none(),
      nb::arg("response").none() = nb::none(),
      "respond_to_input($self, request_id, response=None)\n--\n\nRespond to an input request from "
      "a workflow step.\n\n"
      "``request_id`` is the id the step gave its \"vornex::InputRequestEvent\" and ``response``\n"
      "any value with a JSON form (or an ``InputResponseEvent`` in place of both). The run\n"
      "goes on and routes an \"vornex::InputResponseEvent\" with both fields to the steps that\n"
      "accept that type; the id is not checked against the pending request.");
  bind::method<&control<&engine::WorkflowHandler::abort>>(cls, "abort",
                                                          "abort($self)\n--\n\nAbort the running workflow.");
  bind::method<&handler_usage>(
      cls, "usage_total",
      "usage_total($self)\n--\n\nSnapshot the running aggregate `TokenUsage` for this workflow run.");
  bind::method<&handler_cost>(
      cls, "cost_total_usd",
      "cost_total_usd($self)\n--\n\nSnapshot the running aggregate cost in USD for this workflow run.");
  // A fixed text, because showing any run state would mean waiting for the slot lock.
  cls.def("__repr__", [](const PyWorkflowHandler&) { return std::string("WorkflowHandler(...)"); });
}

void PyClass<PyEventStreamIter>::declare(nb::class_<PyEventStreamIter>& cls) {
  // An async iterator returns itself here, so looping over the same object again continues it
  // rather than starting over.
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  bind::method<&stream_next>(cls, "__anext__");
}

void PyClass<PyWorkflowResult>::declare(nb::class_<PyWorkflowResult>& cls) {
  // Validates and converts each argument first and only then constructs the object, so a bad
  // argument leaves no half-built result behind.
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle event, nb::handle session_refs, nb::handle usage_total, nb::handle cost) {
        if (as_event(event) == nullptr) {
          try {
            // Raised and caught at once so that argument_error can add the parameter's name to the
            // plain type error.
            raise_type_error(event, "Event");
          } catch (nb::python_error& e) {
            throw argument_error(std::move(e), "event");
          }
        }
        std::shared_ptr<core::SessionRefRegistry> registry;
        if (session_refs.is_none()) {
          // Without a registry argument the result gets a fresh one of its own, so the stored
          // pointer is not null on this path.
          registry = std::make_shared<core::SessionRefRegistry>();
        } else {
          try {
            registry = session_ref_registry_of(session_refs);
          } catch (nb::python_error& e) {
            throw argument_error(std::move(e), "session_refs");
          }
        }
        core::TokenUsage usage;
        // With None the default-constructed usage stands.
        if (!usage_total.is_none()) usage = token_usage_arg(usage_total, "usage_total");
        double c = 0.0;
        if (cost.is_valid()) c = bind::detail::load_param<double>(cost, "cost_total_usd");
        // The instance's storage already exists at this point, so the value is constructed in
        // place there.
        new (nb::inst_ptr<PyWorkflowResult>(self))
            PyWorkflowResult{PyRef(event), std::move(registry), usage, c};
        // Tells nanobind that the value now exists, so that it may be used and will be destroyed
        // with the Python object.
        nb::inst_mark_ready(self);
      },
      nb::arg("event").none(), nb::arg("session_refs").none() = nb::none(), nb::arg("usage_total").none() = nb::none(),
      nb::arg("cost_total_usd").none() = 0.0);
  cls.def_prop_ro("event", [](const PyWorkflowResult& r) { return r.event.object(); },
                  "The terminal event produced by the workflow.");
  cls.def_prop_ro(
      "event_type",
      [](const PyWorkflowResult& r) {
        // The constructor refuses anything that is not an event, which is why the pointer is
        // dereferenced without a test.
        SharedRef<PyEvent> e(*as_event(r.event.get()));
        return e.get().event_type;
      },
      "The terminal event's `event_type` string (\"vornex::StopEvent\" for a completed workflow);\n"
      "a pass-through to ``self.event.event_type``.");
  cls.def_prop_ro(
      "result",
      [](const PyWorkflowResult& r) {
        SharedRef<PyEvent> e(*as_event(r.event.get()));
        const json::Value& payload = e.get().payload;
        // An object payload with a "result" key yields that key's value, and any other payload is
        // returned whole. So {"result": 5} gives 5, while {"a": 1} gives the dict itself.
        if (payload.is_object()) {
          auto it = payload.find("result");
          // Conversion uses the registry held by the event, not the session_refs stored in this
          // result.
          if (it != payload.end()) return json_to_py_in(*it, e.get().registry, Markers::Trusted);
        }
        return json_to_py_in(payload, e.get().registry, Markers::Trusted);
      },
      "Terminal event's payload: the value the final step passed as ``StopEvent(result=...)``.");
  // Wraps the shared registry in a new Python object on each read, so two reads are different
  // objects over the same registry.
  cls.def_prop_ro(
      "session_refs", [](const PyWorkflowResult& r) { return new_session_ref_registry(r.session_refs); },
      "The session-ref registry owning the in-process objects that any session-ref markers on\n"
      "the event refer to.");
  cls.def_prop_ro("usage_total", [](const PyWorkflowResult& r) { return token_usage_to_py(r.usage_total); },
                  "Aggregated token usage across the workflow run.");
  cls.def_prop_ro("cost_total_usd", [](const PyWorkflowResult& r) { return r.cost_total_usd; },
                  "Aggregated USD cost across the workflow run.");
  // The event is elided, so its payload does not end up in the printed form.
  cls.def("__repr__", [](const PyWorkflowResult& r) {
    return "WorkflowResult(event=..., usage_total=" + token_usage_debug(r.usage_total) +
           ", cost_total_usd=" + cost_text(r.cost_total_usd) + ")";
  });
}

namespace {

// The initializer runs during static initialization, which registers the classes without an
// explicit call. The names repeat the name constants of the PyClass specializations, so change
// both together.
const bool registered = register_additions({
    {"WorkflowHandler", &class_getter<PyWorkflowHandler>},
    {"_EventStream", &class_getter<PyEventStreamIter>},
    {"WorkflowResult", &class_getter<PyWorkflowResult>},
});

}  // namespace

}  // namespace vornex::py
