// PipelineHandler, _PipelineEventStream, PipelineEvent and ProgressSnapshot: the Python face of a
// running pipeline.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdio>

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/debug_form.h"
#include "py/pipeline/classes.h"

namespace vornex::py {
namespace {

using Err = PendingError;
// What the coroutine bodies below return. A failure is a value that they `co_return`, so the cases
// of an empty slot and of an engine error leave by the same path.
template <typename T>
using Res = std::expected<T, Err>;

// The one wording for an empty slot, shared by `take_handler` and the calls that only look into
// the slot. `handler_progress` is the exception and answers None.
Err consumed() {
  return PendingError::builtin(PyExc_RuntimeError, "Handler already consumed");
}
Err from_engine(const pipeline::PipelineError& e) {
  return pipeline_error_to_pyerr(e);
}

/// What resolves to None.
struct Nothing {};
// A wrapper of its own, so that `ToPy` picks the conversion by type and the coroutine need not
// touch Python objects itself.
struct FinishedPipeline {
  pipeline::PipelineResult result;
};
// Holds either a snapshot or, if the run ended before it read the request, its final result.
struct PausedPipeline {
  pipeline::PauseOutcome outcome;
};
/// The next event of a stream; none at its end.
struct NextEvent {
  std::optional<pipeline::PipelineEvent> event;
  // Travels with the event, because the conversion to Python needs it to resolve markers and has
  // no access to the stream.
  std::shared_ptr<core::SessionRefRegistry> registry;
};

}  // namespace

// These specializations stand outside the unnamed namespace because a template may be specialized
// only in a namespace that encloses it. They also have to come before the methods below that use
// them.
template <>
struct ToPy<Nothing> {
  static nb::object convert(Nothing) { return nb::none(); }
  static std::string stub() { return "None"; }
};
template <>
struct ToPy<FinishedPipeline> {
  static nb::object convert(FinishedPipeline&& f) {
    return new_class_object(PyPipelineResult{std::move(f.result)});
  }
  static std::string stub() { return "PipelineResult"; }
};
template <>
struct ToPy<PausedPipeline> {
  static nb::object convert(PausedPipeline&& p) {
    // The snapshot is tried first; otherwise the outcome must be a result, as `std::get` throws
    // for anything else.
    if (auto* snapshot = std::get_if<pipeline::PipelineSnapshot>(&p.outcome))
      return new_class_object(PyPipelineSnapshot{std::move(*snapshot)});
    return new_class_object(
        PyPipelineResult{std::move(std::get<pipeline::PipelineResult>(p.outcome))});
  }
  static std::string stub() { return "PipelineSnapshot"; }
};
template <>
struct ToPy<NextEvent> {
  static nb::object convert(NextEvent&& next) {
    // The end of the stream turns into the exception that Python's `async for` takes as its normal
    // end. It is raised in the conversion, so it comes out of the awaited `__anext__()`.
    if (!next.event) raise_py(PyExc_StopAsyncIteration, "stream exhausted");
    pipeline::PipelineEvent& e = *next.event;
    PyPipelineEvent out;
    out.stage_name = std::move(e.stage_name);
    out.branch_name = std::move(e.branch_name);
    out.workflow_run_id = e.workflow_run_id.to_string();
    // The event's record as the Python `Event` holds it: type name and payload.
    nb::object event = event_from_engine(*e.event, registry_port(next.registry));
    // Declared after `event` and therefore destroyed before it: the reference must not outlive the
    // object it borrows from.
    SharedRef<PyEvent> record(*as_event(event));
    // Copied, since the temporary `Event` is dropped when this function returns and the property
    // later builds a new one.
    out.event_type = record.get().event_type;
    out.payload = record.get().payload;
    out.registry = record.get().registry;
    return new_class_object(std::move(out));
  }
  static std::string stub() { return "PipelineEvent"; }
};

nb::object new_pipeline_handler(pipeline::PipelineHandler handler) {
  // The stream and the registry are fetched before the handler moves into the slot; after that,
  // reaching it takes the lock. The handler must arrive with its stream not yet taken, as the
  // optional is dereferenced below.
  std::optional<pipeline::PipelineEventStream> stream = handler.take_stream();
  std::shared_ptr<core::SessionRefRegistry> registry = handler.session_refs();
  PyPipelineHandler out{std::make_shared<PipelineSlot>(std::move(handler)),
                        PipelineEvents(std::move(*stream)), std::move(registry)};
  return new_class_object(std::move(out));
}

namespace {

/// Takes the engine handler out of the slot for a consuming call; "Handler already consumed" once
/// it is empty.
rt::awaitable<Res<pipeline::PipelineHandler>> take_handler(std::shared_ptr<PipelineSlot> slot) {
  // The guard lasts until the coroutine ends, so of two consuming calls at once exactly one finds
  // the handler and the other gets the error.
  auto guard = co_await slot->lock();
  if (!guard->has_value()) co_return std::unexpected(consumed());
  pipeline::PipelineHandler handler = std::move(**guard);
  // Moving out of an optional leaves it engaged with a moved-from value. Without the reset,
  // `has_value()` would stay true and the next call would use an emptied handler.
  guard->reset();
  co_return handler;
}

Awaitable<Res<FinishedPipeline>> handler_result(const PyPipelineHandler& self) {
  // The lambda captures nothing and takes the slot as a parameter. Parameters are copied into the
  // coroutine's frame, whereas captures would live in the lambda object, which is gone once this
  // function returns.
  auto body = [](std::shared_ptr<PipelineSlot> slot) -> rt::awaitable<Res<FinishedPipeline>> {
    // The lock is held only while the handler is taken, not for the rest of the run. Meanwhile
    // `progress()` answers None and the control calls report a consumed handler, instead of
    // waiting for the pipeline to end.
    auto handler = co_await take_handler(std::move(slot));
    if (!handler) co_return std::unexpected(std::move(handler.error()));
    // The handler is not put back on failure, so a second `result()` reports a consumed handler
    // and does not repeat the pipeline's error.
    auto outcome = co_await std::move(*handler).result();
    if (!outcome) co_return std::unexpected(from_engine(outcome.error()));
    co_return FinishedPipeline{std::move(*outcome)};
  };
  return {body(self.inner)};
}

Awaitable<Res<PausedPipeline>> handler_pause(const PyPipelineHandler& self) {
  auto body = [](std::shared_ptr<PipelineSlot> slot) -> rt::awaitable<Res<PausedPipeline>> {
    // Emptied before the pause is requested, so once this call has the handler, neither `abort()`
    // nor `resume_in_place()` can reach it through the slot.
    auto handler = co_await take_handler(std::move(slot));
    if (!handler) co_return std::unexpected(std::move(handler.error()));
    auto outcome = co_await std::move(*handler).pause();
    if (!outcome) co_return std::unexpected(from_engine(outcome.error()));
    co_return PausedPipeline{std::move(*outcome)};
  };
  return {body(self.inner)};
}

/// A control message sent through the handler in the slot.
template <std::expected<void, pipeline::PipelineError> (pipeline::PipelineHandler::*Send)() const>
Awaitable<Res<Nothing>> control(const PyPipelineHandler& self) {
  auto body = [](std::shared_ptr<PipelineSlot> slot) -> rt::awaitable<Res<Nothing>> {
    // Held to the end of the body, so that no `result()` or `pause()` can take the handler between
    // the test and the send. The handler stays in the slot, and the call can be repeated.
    auto guard = co_await slot->lock();
    if (!guard->has_value()) co_return std::unexpected(consumed());
    // `Send` is a template argument, so each control message gets a function of its own;
    // `resume_in_place` and `abort` are the two bound below. The send is not awaited, which keeps
    // the time under the lock short.
    if (auto sent = ((**guard).*Send)(); !sent)
      co_return std::unexpected(from_engine(sent.error()));
    co_return Nothing{};
  };
  return {body(self.inner)};
}

Awaitable<Res<Nothing>> handler_snapshot(const PyPipelineHandler& self) {
  auto body = [](std::shared_ptr<PipelineSlot> slot) -> rt::awaitable<Res<Nothing>> {
    auto guard = co_await slot->lock();
    if (!guard->has_value()) co_return std::unexpected(consumed());
    auto snapshot = (**guard).snapshot();
    co_return std::unexpected(from_engine(snapshot.error()));
  };
  return {body(self.inner)};
}

nb::object handler_progress(const PyPipelineHandler& self) {
  std::shared_ptr<PipelineSlot> slot = self.inner;
  // Waits for the slot without the interpreter lock: a consuming call may hold it for a moment.
  std::optional<pipeline::ProgressSnapshot> progress =
      block_on_released([](std::shared_ptr<PipelineSlot> slot)
                            -> rt::awaitable<std::optional<pipeline::ProgressSnapshot>> {
        auto guard = co_await slot->lock();
        if (!guard->has_value()) co_return std::nullopt;
        co_return (**guard).progress();
      }(std::move(slot)));
  // A consumed handler is no error here, so code that polls for progress can simply stop at None.
  // The Python object is built only now, after the wait, because the coroutine ran without the
  // interpreter lock.
  if (!progress) return nb::none();
  return new_class_object(PyProgressSnapshot{std::move(*progress)});
}

// Used by both ways of `stream_next`, so a waiting event and an awaited one reach Python in the
// same form and with the same registry.
NextEvent next_of(std::optional<pipeline::PipelineEvent> item,
                  std::shared_ptr<core::SessionRefRegistry> registry) {
  return NextEvent{std::move(item), std::move(registry)};
}

Awaitable<NextEvent> stream_next(const PyPipelineEventStream& self) {
  auto body = [](PipelineEvents events,
                 std::shared_ptr<core::SessionRefRegistry> registry) -> rt::awaitable<NextEvent> {
    // Gives an empty optional at the end of the stream, which `ToPy<NextEvent>` turns into
    // StopAsyncIteration.
    auto item = co_await events.next();
    co_return next_of(std::move(item), std::move(registry));
  };
  // The coroutine is the fallback for when nothing is waiting. The stream and registry are copied
  // into it, so the iterator object may go away during the wait.
  Awaitable<NextEvent> out{body(self.events, self.registry)};
  // An event already waiting is handed over at once, without a runtime task.
  if (auto ready = self.events.try_next())
    out.ready.emplace(next_of(std::move(*ready), self.registry));
  return out;
}

// Two decimals for `__repr__`: 33.333332 gives "33.33". The buffer holds any float, as the largest
// has 39 digits before the point, plus sign, point, decimals and the closing zero byte.
std::string fixed_two(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(value));
  return buf;
}

}  // namespace

void PyClass<PyPipelineHandler>::declare(nb::class_<PyPipelineHandler>& cls) {
  bind::method<&handler_result>(
      cls, "result",
      "result($self)\n--\n\nAwait the final pipeline result.\n\nConsumes the handler. Returns "
      "a `PipelineResult` containing the\nfinal output and all stage results, or raises "
      "`PipelineError`.");
  // A plain `def`, as nothing has to be awaited. Each call gives a new iterator object made from
  // the handler's stream and registry, and the slot is not looked at, so it works on a consumed
  // handler as well.
  cls.def(
      "stream_events",
      [](const PyPipelineHandler& self) {
        return new_class_object(PyPipelineEventStream{self.events, self.registry});
      },
      "stream_events($self)\n--\n\nCreate an async iterator over intermediate events from pipeline "
      "stages.");
  bind::method<&handler_pause>(cls, "pause",
                               "pause($self)\n--\n\nPause the running pipeline and return a "
                               "snapshot.\n\nConsumes the handler since the "
                               "pipeline is no longer running after\na pause. The returned "
                               "`PipelineSnapshot` can be passed to\n"
                               "`Pipeline.resume(...)`. A run that finished before it read the "
                               "pause\nrequest answers with its own outcome: "
                               "its `PipelineResult`, or its\n`PipelineError`.");
  // Needs a handler still in the slot, so it cannot follow a `pause()` made through the same
  // object, which empties the slot.
  bind::method<&control<&pipeline::PipelineHandler::resume_in_place>>(
      cls, "resume_in_place", "resume_in_place($self)\n--\n\nResume a paused pipeline in place.");
  bind::method<&handler_snapshot>(
      cls, "snapshot",
      "snapshot($self)\n--\n\nCapture a snapshot without stopping the pipeline.\n\nNote: "
      "this is a stub in the underlying engine and currently raises\n`PipelineError`.");
  bind::method<&control<&pipeline::PipelineHandler::abort>>(
      cls, "abort", "abort($self)\n--\n\nAbort the running pipeline.");
  // Bound with plain `def` because it returns its value directly and not an awaitable, unlike the
  // calls bound through `bind::method` here.
  cls.def("progress", &handler_progress,
          "progress($self)\n--\n\nSnapshot the pipeline's current progress without affecting "
          "execution.\n\nReads are "
          "best-effort and may briefly be one stage stale relative to\nthe executor task. Returns "
          "`None` once the "
          "handler has been consumed\nby `result()` or `pause()`.");
  cls.def("__repr__", [](const PyPipelineHandler&) { return std::string("PipelineHandler(...)"); });
}

void PyClass<PyPipelineEventStream>::declare(nb::class_<PyPipelineEventStream>& cls) {
  // The object is its own iterator. `borrow` adds a reference for the caller; without it the count
  // would fall short by one.
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  bind::method<&stream_next>(cls, "__anext__");
}

void PyClass<PyPipelineEvent>::declare(nb::class_<PyPipelineEvent>& cls) {
  using E = PyPipelineEvent;
  cls.def_prop_ro(
      "stage_name", [](const E& e) { return e.stage_name; },
      "The name of the stage that produced this event.");
  // The optional converts to a string or None through the nanobind header for `std::optional`
  // included above.
  cls.def_prop_ro(
      "branch_name", [](const E& e) { return e.branch_name; },
      "For parallel stages, the name of the specific branch.\n`None` for sequential stages.");
  cls.def_prop_ro(
      "workflow_run_id", [](const E& e) { return e.workflow_run_id; },
      "The workflow run ID that produced this event.");
  // Builds a new `Event` on every read, so two reads give equal contents but not the same object.
  cls.def_prop_ro(
      "event",
      [](const E& e) {
        PyEvent record;
        record.event_type = e.event_type;
        record.payload = e.payload;
        record.registry = e.registry;
        return new_class_object(std::move(record));
      },
      "The underlying workflow event.");
  // Shows only where the event came from; the run id and the payload, which may be large, are left
  // out.
  cls.def("__repr__", [](const E& e) {
    return "PipelineEvent(stage_name=" + quoted_form(e.stage_name) + ", branch_name=" +
           debug_optional(e.branch_name, [](const std::string& n) { return quoted_form(n); }) + ")";
  });
}

void PyClass<PyProgressSnapshot>::declare(nb::class_<PyProgressSnapshot>& cls) {
  using P = PyProgressSnapshot;
  cls.def_prop_ro(
      "current_stage_index", [](const P& p) { return p.value.current_stage_index; },
      "1-based index of the stage currently executing (or just completed).\n`0` before the first "
      "stage "
      "starts.");
  cls.def_prop_ro(
      "total_stages", [](const P& p) { return p.value.total_stages; },
      "Total number of stages declared on the pipeline.");
  // Widened because Python floats are doubles. The float's rounding becomes visible: a third of
  // 100 reads as 33.33333206176758 here and as 33.33 in `__repr__`.
  cls.def_prop_ro(
      "percent", [](const P& p) { return static_cast<double>(p.value.percent); },
      "Progress as a percentage in `0.0..=100.0`.");
  cls.def_prop_ro(
      "current_stage_name", [](const P& p) { return p.value.current_stage_name; },
      "Name of the current stage when available; `None` from the simple\natomic-index "
      "implementation "
      "today.");
  // With one of three stages and a percent of 33.333332 this gives
  // `ProgressSnapshot(current_stage_index=1, total_stages=3, percent=33.33)`. The stage name is
  // not shown.
  cls.def("__repr__", [](const P& p) {
    return "ProgressSnapshot(current_stage_index=" + std::to_string(p.value.current_stage_index) +
           ", total_stages=" + std::to_string(p.value.total_stages) +
           ", percent=" + fixed_two(p.value.percent) + ")";
  });
}

namespace {
// Runs while the module's statics are set up; the constant is there only to carry the call. Each
// name has to match the `name` in the class's `PyClass`, or Python would show one name and import
// another.
const bool registered = register_additions({
    {"PipelineHandler", &class_getter<PyPipelineHandler>},
    {"_PipelineEventStream", &class_getter<PyPipelineEventStream>},
    {"PipelineEvent", &class_getter<PyPipelineEvent>},
    {"ProgressSnapshot", &class_getter<PyProgressSnapshot>},
});
}  // namespace

}  // namespace vornex::py
