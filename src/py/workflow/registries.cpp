// Event-type interning, Python event deserializers and the step-builder registry view.
#include "py/workflow/registries.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/event_types.h"
#include "engine/step_registry.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/gil.h"
#include "py/workflow/event.h"
#include "serde/serde.h"

namespace vornex::py {
namespace {

/// The Python deserializers by event-type name. Entries are replaced, never removed.
struct PythonDeserializers {
  // Both places that take this mutex already hold the interpreter lock, so the order is
  // interpreter lock first, then `mu`. Code that took them the other way round could deadlock with
  // these two.
  std::mutex mu;
  // Keyed by an owned copy of the name; the `PyRef` keeps the callable alive for as long as its
  // entry stands.
  std::unordered_map<std::string, PyRef> by_name;
};
// Allocated with `new` and never deleted, so no `PyRef` is released by static destruction at
// process exit, when the interpreter may already be gone.
PythonDeserializers& python_deserializers() {
  static auto* registry = new PythonDeserializers();  // lives as long as the process
  return *registry;
}

/// The name `try_deserialize_event` is working on in this thread; Python deserializers decline outside it.
thread_local std::optional<std::string> deserializing_event_type;

/// The engine's deserializer for every name registered from Python.
std::unique_ptr<core::AnyEvent> call_python_event_deserializer(json::Value value) {
  // Only `try_deserialize_event`'s own thread gets past here: engine code on a runtime worker never takes the lock.
  if (!deserializing_event_type) return nullptr;
  // `try_deserialize_event` gives up the interpreter lock around the engine call, so it is taken
  // again here before any Python object is touched. Being declared first, the scope ends last,
  // after `deserializer` and `result` have dropped their references.
  GilScope gil;
  PyRef deserializer;
  {
    // The engine hands over just the JSON value, while this one function serves every name
    // registered from Python. The thread-local is what tells it which callable to look up.
    PythonDeserializers& registry = python_deserializers();
    std::lock_guard lock(registry.mu);
    auto it = registry.by_name.find(*deserializing_event_type);
    if (it == registry.by_name.end()) return nullptr;
    // Takes its own reference so that the call below runs with `mu` released. A deserializer that
    // registers another one would otherwise lock the same mutex twice, and an entry replaced
    // during the call cannot free the callable that is running.
    deserializer = it->second;
  }
  try {
    nb::object result = deserializer.object()(json_to_py(value, Markers::Plain));
    // `event` points into the object that `result` keeps alive, so `result` must outlive it. A
    // return value that is not an event counts as declining, just like a missing entry.
    PyEvent* event = as_event(result);
    if (event == nullptr) return nullptr;
    SharedRef<PyEvent> guard(*event);
    // The engine receives a `DynamicEvent` built from the object's type name and payload, not the
    // Python object. The type is the one the object carries; it is not compared with the name that
    // was asked for.
    return std::make_unique<core::DynamicEvent>(event->event_type, event->payload);
  } catch (nb::python_error&) {
    return nullptr;  // a failing deserializer declines
  }
}

// Interning yields a view; the binding returns an owned string made from it.
std::string intern_event_type(std::string name) { return std::string(core::intern_event_type_name(name)); }

// Stores the callable first and only then points the engine at the shared function, so that an
// engine lookup arriving through it finds the entry. Registering a name again replaces the
// callable.
void register_event_deserializer(std::string name, nb::object deserializer) {
  // The interned view is what goes to the engine below, since `name` is a local that dies on
  // return.
  std::string_view interned = core::intern_event_type_name(name);
  {
    PythonDeserializers& registry = python_deserializers();
    std::lock_guard lock(registry.mu);
    registry.by_name.insert_or_assign(std::string(interned), PyRef(deserializer));
  }
  core::register_deserializer(interned, &call_python_event_deserializer);
}

// Parses the text, publishes the name for this thread, lets the engine look up a deserializer and
// wraps what comes back. Malformed JSON raises `ValueError`, but a Python deserializer that raises
// or returns something other than an event gives `None`.
nb::object try_deserialize_event(std::string name, std::string json_str) {
  serde::Result<json::Value> value = serde::parse_json_text(json_str);
  // `raise_py` leaves by exception, before the thread-local is set, so `*value` is read only after
  // a good parse.
  if (!value) raise_py(PyExc_ValueError, "invalid JSON: " + value.error().message());
  // Must be set before the engine call: without it `call_python_event_deserializer` returns null
  // at once and registered callables are never tried.
  deserializing_event_type = name;
  std::unique_ptr<core::AnyEvent> event;
  {
    // The deserializer takes the interpreter lock itself.
    nb::gil_scoped_release release;
    // The call back into Python happens on this same thread, which is how it sees the
    // thread-local.
    event = core::try_deserialize(name, *value);
  }
  // From here on Python deserializers decline again for engine code that runs on this thread.
  deserializing_event_type.reset();
  if (!event) return nb::none();
  // Builds Python objects, so it has to stay outside the block above, where the interpreter lock
  // is released.
  return event_from_engine(*event, current_session_registry());
}

// Reports only whether a builder exists; the builder itself is not handed to Python.
bool lookup_step_builder(std::string step_id) { return engine::lookup_step_builder(step_id).has_value(); }

// Raises on every call and stores nothing, whatever the arguments are.
void register_step_builder(std::string step_id, nb::object) {
  (void)step_id;
  raise_py(PyExc_NotImplementedError,
           "register_step_builder from Python is not yet supported: the engine's registry needs a plain builder "
           "function producing a step registration, which cannot be made from a Python callable, so builders are "
           "registered on the engine side");
}

// Copies each id out of its view, so the returned list does not depend on the registry's storage.
std::vector<std::string> registered_step_ids() {
  std::vector<std::string> out;
  for (std::string_view id : engine::registered_step_ids()) out.emplace_back(id);
  return out;
}

}  // namespace

// Like the other `make_` functions, creates the function object for one binding; the table at the
// end of the file ties it to its Python name.
nb::object make_intern_event_type() {
  return bind::function<&intern_event_type>(
      "intern_event_type", nb::arg("name"),
      "Intern a dynamic event-type name so it can be referenced as a stable\nidentifier. Returns the interned string "
      "(always equal to `name`).");
}
nb::object make_register_event_deserializer() {
  return bind::function<&register_event_deserializer>(
      "register_event_deserializer", nb::arg("name"), nb::arg("deserializer"),
      "Register a Python callable as the deserializer for the given event type.");
}
nb::object make_try_deserialize_event() {
  return bind::function<&try_deserialize_event>(
      "try_deserialize_event", nb::arg("name"), nb::arg("json_str"),
      "Attempt to deserialize a JSON string into a [`PyEvent`] using the registry.");
}
nb::object make_lookup_step_builder() {
  return bind::function<&lookup_step_builder>(
      "lookup_step_builder", nb::arg("step_id"),
      "Return `True` if `step_id` is registered in the process-global\nregistry.");
}
// The argument names start with an underscore, so a keyword call has to write `_step_id=` and
// `_builder=`.
nb::object make_register_step_builder() {
  return bind::function<&register_step_builder>("register_step_builder", nb::arg("_step_id"), nb::arg("_builder"),
                                                "Register a step builder in the process-global step registry.");
}
nb::object make_registered_step_ids() {
  return bind::function<&registered_step_ids>("registered_step_ids",
                                              "Every step id registered in the process-global step registry.");
}

// The methods ignore their instance and ask the engine on each call, so two instances agree and a
// handle made earlier also sees builders registered later.
void PyClass<PyStepDeserializerRegistry>::declare(nb::class_<PyStepDeserializerRegistry>& cls) {
  cls.def(nb::init<>());
  cls.def(
      "contains", [](const PyStepDeserializerRegistry&, std::string step_id) { return lookup_step_builder(step_id); },
      nb::arg("step_id"), "Return `True` if a builder is registered under `step_id`.");
  // Bound as a plain method, called as `registry.len()` and not through Python's `len()`.
  cls.def(
      "len", [](const PyStepDeserializerRegistry&) { return engine::registered_step_ids().size(); },
      "Number of registered step builders in the process-global\nregistry.");
  cls.def(
      "is_empty", [](const PyStepDeserializerRegistry&) { return engine::registered_step_ids().empty(); },
      "Whether the registry has any registered builders.");
  cls.def(
      "step_ids", [](const PyStepDeserializerRegistry&) { return registered_step_ids(); },
      "Return every registered step ID. Order is unspecified.");
  // With three builders registered this gives `StepDeserializerRegistry(len=3)`.
  cls.def("__repr__", [](const PyStepDeserializerRegistry&) {
    return "StepDeserializerRegistry(len=" + std::to_string(engine::registered_step_ids().size()) + ")";
  });
}

namespace {

// The initializer runs during static initialization, and the bool exists only to trigger it. A new
// binding needs an entry here besides its `make_` function.
const bool registered = register_additions({
    {"register_event_deserializer", &bind::function_getter<&make_register_event_deserializer>},
    {"try_deserialize_event", &bind::function_getter<&make_try_deserialize_event>},
    {"intern_event_type", &bind::function_getter<&make_intern_event_type>},
    {"StepDeserializerRegistry", &class_getter<PyStepDeserializerRegistry>},
    {"register_step_builder", &bind::function_getter<&make_register_step_builder>},
    {"lookup_step_builder", &bind::function_getter<&make_lookup_step_builder>},
    {"registered_step_ids", &bind::function_getter<&make_registered_step_ids>},
});

}  // namespace

}  // namespace vornex::py
