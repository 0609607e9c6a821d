// The one conversion of a Python event into an engine event.
#include "py/event_value.h"

namespace vornex::py {

PyEvent* as_event(nb::handle obj) {
  PyObject* type = lazy_type_object<PyEvent>();
  if (type == nullptr) throw nb::python_error();
  // nanobind reports an instance as not ready until its C++ value has been constructed, as when a
  // Python subclass skips the base `__init__`. Such an object passes the type check but holds no
  // readable value, so it counts as no event.
  if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type)) || !nb::inst_ready(obj))
    return nullptr;
  return nb::inst_ptr<PyEvent>(obj);
}

bool is_event(nb::handle obj) {
  return as_event(obj) != nullptr;
}

core::EventPtr event_to_engine(const PyEvent& event) {
  if (event.event_type == core::StopEvent::kTypeId) {
    if (event.payload.is_object()) {
      auto it = event.payload.find("result");
      // With payload {"result": 5, "note": "x"} the event stops with 5 and "note" is dropped.
      if (it != event.payload.end()) return std::make_unique<core::StopEvent>(*it);
    }
    return std::make_unique<core::StopEvent>(event.payload);
  }
  if (event.event_type == core::StartEvent::kTypeId)
    return std::make_unique<core::StartEvent>(event.payload);
  return std::make_unique<core::DynamicEvent>(event.event_type, event.payload);
}

core::EventPtr event_arg_to_engine(nb::handle obj) {
  PyEvent* event = as_event(obj);
  if (event == nullptr) raise_type_error(obj, "Event");
  // Keeps the shared borrow that `event_to_engine` demands until the conversion has returned or
  // thrown.
  SharedRef<PyEvent> guard(*event);
  return event_to_engine(*event);
}

}  // namespace vornex::py
