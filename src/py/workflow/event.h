// The Python event classes and the conversion of engine events into Python ones (the other way is
// `py/event_value.h`).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "py/class_glue.h"
#include "py/convert.h"
#include "py/event_value.h"
#include "py/session_refs.h"
#include "serde/json_value.h"

namespace vornex::py {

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

template <>
struct PyClass<PyDynamicEvent> {
  static constexpr const char* name = "DynamicEvent";
  static constexpr const char* doc =
      "DynamicEvent(event_type, /, **kwargs)\n--\n\nA type-erased event carrying its type name and "
      "JSON payload.";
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
