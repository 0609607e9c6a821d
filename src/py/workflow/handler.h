// The run handler classes: `WorkflowHandler`, its `_EventStream`, and `WorkflowResult`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <optional>

#include "engine/handler.h"
#include "py/class_glue.h"
#include "py/event_stream.h"
#include "py/workflow/event.h"
#include "runtime/mutex.h"

namespace vornex::py {

using HandlerSlot = rt::Mutex<std::optional<engine::WorkflowHandler>>;
using RunEventStream = SharedEventStream<std::shared_ptr<const core::AnyEvent>>;

// Holds what Python keeps of a run: the handler, its event iterator and the final result. The
// handler shares its engine handle with running coroutines through a mutex-guarded optional, which
// becomes empty once the result is taken. Stream and registry sit beside that slot, so iterators
// can be made from them without locking it. The PyClass specializations supply each class's name,
// docstring and member declarations.
struct PyWorkflowHandler {
  // Coroutines in flight hold this pointer too, so the slot can outlive the Python object. Check
  // for an empty optional after every lock.
  std::shared_ptr<HandlerSlot> slot;
  // Copied into each iterator that stream_events creates.
  RunEventStream stream;
  // Passed along with streamed events, whose conversion to Python needs it.
  std::shared_ptr<core::SessionRefRegistry> registry;
};

// Owns its copies of stream and registry, so it stays usable after the WorkflowHandler object is
// gone.
struct PyEventStreamIter {
  RunEventStream stream;
  std::shared_ptr<core::SessionRefRegistry> registry;
};

/// Seven token counts, in the order prompt, completion, total, reasoning, cached input, audio input,
/// audio output.
struct PyWorkflowResult {
  PyRef event;  // an Event (or subclass) instance
  // Shared with the run when the result comes from a handler; the Python constructor creates a new
  // registry if none is given.
  std::shared_ptr<core::SessionRefRegistry> session_refs;
  core::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

/// Starts `start` (the engine's run or resume) on the shared runtime and returns the caller's future of the
/// new `WorkflowHandler`.
nb::object start_handler_future(std::function<rt::awaitable<engine::Result<engine::WorkflowHandler>>()> start);

template <>
struct PyClass<PyWorkflowHandler> {
  static constexpr const char* name = "WorkflowHandler";
  static constexpr const char* doc =
      "Handle to a running workflow.\n\n"
      "``result()`` awaits the final result; ``stream_events()`` iterates over intermediate\n"
      "events published by steps::\n\n"
      "    handler = await wf.run(prompt=\"Hello\")\n"
      "    result = await handler.result()\n"
      "    print(result.result)\n\n"
      "``result()`` may be awaited once. A run that asks for input (a step returned an\n"
      "\"vornex::InputRequestEvent\") pauses until ``respond_to_input`` answers it; a paused\n"
      "run still counts against its time-out. To let it wait longer, ``snapshot()`` it,\n"
      "``abort()`` it and later resume the snapshot with ``Workflow.resume``.\n";
  // Binds the methods; all but stream_events and __repr__ go through the slot.
  static void declare(nb::class_<PyWorkflowHandler>& cls);
};
template <>
struct PyClass<PyEventStreamIter> {
  // The leading underscore follows the Python convention for internal names: callers obtain it
  // from stream_events().
  static constexpr const char* name = "_EventStream";
  static constexpr const char* doc =
      "Async iterator over streamed workflow events.\n\n"
      "Implements the asynchronous iteration protocol for ``async for``; ends on the\n"
      "\"vornex::StreamEnd\" sentinel from the event loop or when the broadcast channel closes.";
  static void declare(nb::class_<PyEventStreamIter>& cls);
};
template <>
struct PyClass<PyWorkflowResult> {
  static constexpr const char* name = "WorkflowResult";
  static constexpr const char* doc =
      "WorkflowResult(event, session_refs=None, usage_total=None, cost_total_usd=0.0)\n--\n\n"
      "Final result of a completed workflow run.\n\n"
      "Bundles the terminal `Event` with the `SessionRefRegistry` that owns the in-process\n"
      "objects its session-reference markers refer to. Built by the constructor or read from\n"
      "an existing `WorkflowHandler` result.";
  static void declare(nb::class_<PyWorkflowResult>& cls);
};

}  // namespace vornex::py
