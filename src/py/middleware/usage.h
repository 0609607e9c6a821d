// UsageEvent, UsageEmitter and NoopUsageEmitter for Python, and the engine emitter that hands each
// record to a Python `UsageEmitter` on the event loop of the call that produced it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/usage_event.h"
#include "py/class_glue.h"
#include "py/py_ref.h"

namespace vornex::py {

struct PyUsageEvent {
  llm::UsageEvent value;
};

/// Holds nothing: Python subclasses override `emit`.
struct PyUsageEmitter {};
struct PyNoopUsageEmitter : PyUsageEmitter {};

/// The engine sink for the `emitter` argument of the usage-recording classes: the no-op sink for a
/// `NoopUsageEmitter`, a `PyHostUsageEmitter` for any other `UsageEmitter`; TypeError otherwise.
llm::UsageEmitterPtr extract_usage_emitter(nb::handle emitter);

/// A UUID from a `run_id` argument: a new random one for None; ValueError `prefix` + the parser's
/// message for a text that is no UUID.
core::Uuid run_id_from_py(const std::optional<std::string>& text, const char* prefix);

template <>
struct PyClass<PyUsageEvent> {
  static constexpr const char* name = "UsageEvent";
  static constexpr const char* doc =
      "UsageEvent(*, provider, model, modality=None, prompt_tokens=0, completion_tokens=0, "
      "total_tokens=0, reasoning_tokens=0, cached_input_tokens=0, audio_input_tokens=0, "
      "audio_output_tokens=0, image_count=0, audio_seconds=0.0, video_seconds=0.0, cost_usd=None, "
      "latency_ms=0, run_id=None)\n--\n\n"
      "Emitted by every provider call to surface tokens, modality-specific\n"
      "quantities, and cost from the provider's actual API response.\n\n"
      "Mirrors the engine's usage record field for field.\n\n"
      "`Pipeline` and `WorkflowHandler` aggregate these into the rollups\n"
      "surfaced via `usage_total` / `cost_total_usd`. Custom providers can\n"
      "build and emit their own via `Context.emit_usage(event)` so they\n"
      "participate in the same accounting.";
  static void declare(nb::class_<PyUsageEvent>& cls);
};

template <>
struct PyClass<PyUsageEmitter> {
  static constexpr const char* name = "UsageEmitter";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "UsageEmitter()\n--\n\n"
      "Mirrors the engine's usage-sink interface: implementations deliver the\n"
      "emitted `UsageEvent`s somewhere observable, such as a workflow's broadcast stream.\n\n"
      "Override ``emit`` in a subclass to handle each event. The default\n"
      "implementation raises ``NotImplementedError``.\n\n"
      "Example::\n\n"
      "    class CountingEmitter(UsageEmitter):\n"
      "        def __init__(self):\n"
      "            self.count = 0\n\n"
      "        def emit(self, event: UsageEvent) -> None:\n"
      "            self.count += 1\n";
  static void declare(nb::class_<PyUsageEmitter>& cls);
};

template <>
struct PyClass<PyNoopUsageEmitter> {
  static constexpr const char* name = "NoopUsageEmitter";
  static constexpr const char* doc =
      "NoopUsageEmitter()\n--\n\n"
      "A no-op `UsageEmitter` that drops every event.\n\n"
      "Useful as a default when no downstream observer is wired up.";
  using Base = PyUsageEmitter;
  static void declare(nb::class_<PyNoopUsageEmitter, PyUsageEmitter>& cls);
};

}  // namespace vornex::py
