// The value of a Python `Event` and its one conversion into an engine event. Below the feature
// folders: the run context reads the events it is given with the same conversion a step's
// result goes through, so an event means the same wherever Python hands it to the engine.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "core/events.h"
#include "py/class_glue.h"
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

// The classes are declared with the workflow classes (`py/workflow/event.cpp`).
template <>
struct PyClass<PyEvent> {
  static constexpr const char* name = "Event";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "Event(event_type=None, **kwargs)\n--\n\nA dict-like event object exposed to Python.";
  static void declare(nb::class_<PyEvent>& cls);
};
template <>
struct PyClass<PyStartEvent> {
  static constexpr const char* name = "StartEvent";
  static constexpr const char* doc =
      "StartEvent(**kwargs)\n--\n\nA start event that kicks off a workflow.";
  using Base = PyEvent;
  static void declare(nb::class_<PyStartEvent, PyEvent>& cls);
};
template <>
struct PyClass<PyStopEvent> {
  static constexpr const char* name = "StopEvent";
  static constexpr const char* doc =
      "StopEvent(**kwargs)\n--\n\nA stop event that terminates a workflow with a result.";
  using Base = PyEvent;
  static void declare(nb::class_<PyStopEvent, PyEvent>& cls);
};

/// The `Event` inside `obj` when it is an instance of `Event` or a subclass, else null.
PyEvent* as_event(nb::handle obj);

/// Whether `obj` is an `Event` instance; raises if the class cannot be created.
bool is_event(nb::handle obj);

/// The engine event for a Python `Event` (any subclass), chosen by its type name alone: a
/// "vornex::StopEvent" stops with the payload's "result" member, or the whole payload when it
/// holds none; a "vornex::StartEvent" carries the payload as its data; any other name gives a
/// `DynamicEvent`. The caller holds a shared borrow of `event`.
core::EventPtr event_to_engine(const PyEvent& event);

/// `event_to_engine` for an argument: borrows the object for the copy; the TypeError naming
/// `Event` for anything that is not one.
core::EventPtr event_arg_to_engine(nb::handle obj);

}  // namespace vornex::py
