// The Python event classes and the two conversions between Python events and engine events.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "py/class_glue.h"
#include "py/convert.h"
#include "py/session_refs.h"
#include "serde/json_value.h"

namespace vornex::py {

using RegistryPtr = std::shared_ptr<SessionRegistryPort>;

/// `Event`: a type name, a JSON payload and the registry that was current when it was made.
struct PyEvent : Borrowable {
  std::string event_type;
  json::Value payload = json::Value::object();
  RegistryPtr registry;
};
/// `StartEvent` and `StopEvent` share `Event`'s value; they differ only in their constructors.
struct PyStartEvent : PyEvent {};
struct PyStopEvent : PyEvent {};

struct PyDynamicEvent : Borrowable {
  std::string event_type;
  json::Value payload = json::Value::object();
  RegistryPtr registry;
};

/// Immutable: a copy of an event's fields and the step that sent it.
struct PyEventEnvelope {
  std::string event_type;
  json::Value payload;
  RegistryPtr registry;
  std::optional<std::string> source_step;
};

struct PyInputRequestEvent : Borrowable {
  std::string request_id;
  std::string prompt;
  json::Value metadata;
};

struct PyInputResponseEvent : Borrowable {
  std::string request_id;
  json::Value response;
};

/// `json_to_py` with `registry` installed as the current one for the conversion.
nb::object json_to_py_in(const json::Value& value, const RegistryPtr& registry, Markers markers);

/// A new `Event` (base class) for an engine event, capturing `registry`.
nb::object event_from_engine(const core::AnyEvent& event, RegistryPtr registry);

/// The engine event for a Python `Event` (any subclass), chosen by its type name alone.
core::EventPtr event_to_engine(const PyEvent& event);

/// The `Event` inside `obj` when it is an instance of `Event` or a subclass, else null.
PyEvent* as_event(nb::handle obj);

/// Whether `obj` is an `Event` instance; raises if the class cannot be created.
bool is_event(nb::handle obj);

template <>
struct PyClass<PyEvent> {
  static constexpr const char* name = "Event";
  static constexpr const char* doc = "Event(event_type=None, **kwargs)\n--\n\nA dict-like event object exposed to Python.";
  static void declare(nb::class_<PyEvent>& cls);
};
template <>
struct PyClass<PyStartEvent> {
  static constexpr const char* name = "StartEvent";
  static constexpr const char* doc = "StartEvent(**kwargs)\n--\n\nA start event that kicks off a workflow.";
  using Base = PyEvent;
  static void declare(nb::class_<PyStartEvent, PyEvent>& cls);
};
template <>
struct PyClass<PyStopEvent> {
  static constexpr const char* name = "StopEvent";
  static constexpr const char* doc = "StopEvent(**kwargs)\n--\n\nA stop event that terminates a workflow with a result.";
  using Base = PyEvent;
  static void declare(nb::class_<PyStopEvent, PyEvent>& cls);
};
template <>
struct PyClass<PyDynamicEvent> {
  static constexpr const char* name = "DynamicEvent";
  static constexpr const char* doc =
      "DynamicEvent(event_type, **kwargs)\n--\n\nA type-erased event carrying its type name and JSON payload.";
  static void declare(nb::class_<PyDynamicEvent>& cls);
};
template <>
struct PyClass<PyEventEnvelope> {
  static constexpr const char* name = "EventEnvelope";
  static constexpr const char* doc =
      "EventEnvelope(event, source_step=None)\n--\n\nWraps an event with metadata for the internal queue.";
  static void declare(nb::class_<PyEventEnvelope>& cls);
};
template <>
struct PyClass<PyInputRequestEvent> {
  static constexpr const char* name = "InputRequestEvent";
  static constexpr const char* doc =
      "InputRequestEvent(request_id, prompt=None, metadata=None)\n--\n\n"
      "Emitted by a step to request human input. Triggers auto-pause.";
  static void declare(nb::class_<PyInputRequestEvent>& cls);
};
template <>
struct PyClass<PyInputResponseEvent> {
  static constexpr const char* name = "InputResponseEvent";
  static constexpr const char* doc =
      "InputResponseEvent(request_id, response)\n--\n\nThe human's response, injected on resume.";
  static void declare(nb::class_<PyInputResponseEvent>& cls);
};

}  // namespace vornex::py
