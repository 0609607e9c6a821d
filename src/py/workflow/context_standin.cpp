// A minimal Python `Context` used until the context classes land: state values, the run id and events.
#include <nanobind/stl/string.h>

#include "py/bridge.h"
#include "py/convert.h"
#include "py/workflow/context_bridge.h"
#include "py/workflow/event.h"

namespace vornex::py {

// Gives Python steps a `Context` whose methods forward to the engine context it holds. Values
// cross as JSON: `set` converts the Python object on the way in and `get` converts it back. Each
// engine call is waited for through `block_on_runtime`, so a Python method returns only once the
// call has finished.
struct PyStandinContext {
  core::Context context;
};

template <>
struct PyClass<PyStandinContext> {
  static constexpr const char* name = "Context";
  static constexpr const char* doc = "The run's shared state, as a step sees it.";
  static void declare(nb::class_<PyStandinContext>& cls) {
    cls.def(
        "set",
        [](const PyStandinContext& self, std::string key, nb::handle value) {
          // Converted before the engine is called, so a value that cannot become JSON raises with
          // the state untouched.
          json::Value json = py_to_json(value);
          core::Context context = self.context;
          block_on_runtime(context.set(std::move(key), std::move(json)));
        },
        nb::arg("key").none(), nb::arg("value").none());
    cls.def(
        "get",
        [](const PyStandinContext& self, std::string key, nb::handle default_value) -> nb::object {
          std::optional<core::StateValue> value = block_on_runtime(self.context.get(std::move(key)));
          // A missing key, a value of another kind and a stored JSON null all read as absent:
          // `get("k", 5)` returns 5 in each case.
          if (!value || value->kind != core::StateValue::Kind::Json || value->json.is_null()) {
            return nb::borrow(default_value);
          }
          return json_to_py(value->json, Markers::Trusted);
        },
        nb::arg("key").none(), nb::arg("default").none() = nb::none());
    cls.def_prop_ro("run_id", [](const PyStandinContext& self) {
      std::expected<core::Uuid, core::WorkflowError> id = block_on_runtime(self.context.run_id());
      // `raise_py` has to leave by exception, because the next line dereferences `id`.
      if (!id) raise_py(PyExc_RuntimeError, id.error().message());
      return id->to_string();
    });
    cls.def(
        "send_event",
        [](const PyStandinContext& self, nb::handle event) {
          PyEvent* e = as_event(event);
          if (e == nullptr) raise_type_error(event, "Event");
          block_on_runtime(self.context.send_event(event_to_engine(*e)));
        },
        nb::arg("event").none());
    cls.def(
        "write_event_to_stream",
        [](const PyStandinContext& self, nb::handle event) {
          PyEvent* e = as_event(event);
          if (e == nullptr) raise_type_error(event, "Event");
          // The stream gets a `DynamicEvent` built from the type name and payload, whatever the
          // event's class, whereas `send_event` converts through `event_to_engine`.
          block_on_runtime(self.context.write_event_to_stream(core::DynamicEvent(e->event_type, e->payload)));
        },
        nb::arg("event").none());
  }
};

nb::object make_python_context(const core::Context& context) { return new_class_object(PyStandinContext{context}); }

PyObject* standin_context_getter() { return class_getter<PyStandinContext>(); }

}  // namespace vornex::py
