// WorkflowSnapshot: the snapshot codecs and the snapshot's contents as Python values.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/workflow/snapshot.h"

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/context.h"
#include "py/convert.h"
#include "py/engine_errors.h"
#include "py/extract.h"
#include "py/workflow/event.h"
#include "serde/timestamp.h"

namespace vornex::py {
namespace {

using Snap = PyWorkflowSnapshot;
// Functions that return this are bound with `bind::method` or `bind::static_method` instead of
// `cls.def`. `to_msgpack` returns a Python object, so it raises its error itself.
template <typename T>
using Res = std::expected<T, core::WorkflowError>;

// Text that cannot be decoded comes back as the codec's error, moved out unchanged; no partial
// snapshot is made.
Res<Snap> from_json(std::string text) {
  auto snapshot = core::workflow_snapshot_from_json(text);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return Snap{std::move(*snapshot)};
}

// The binary twin of `from_json`, with the same error path.
Res<Snap> from_msgpack(std::vector<std::uint8_t> data) {
  auto snapshot = core::workflow_snapshot_from_msgpack(data);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return Snap{std::move(*snapshot)};
}

// Reads the snapshot without changing it; the codec's result, value or error, is passed straight
// on.
Res<std::string> to_json(const Snap& s) { return core::workflow_snapshot_to_json(s.value); }
Res<std::string> to_json_pretty(const Snap& s) { return core::workflow_snapshot_to_json_pretty(s.value); }

// Returns a `bytes` object explicitly, because a returned byte vector would reach Python as a list
// of integers.
nb::object to_msgpack(const Snap& s) {
  auto bytes = core::workflow_snapshot_to_msgpack(s.value);
  // `raise()` leaves by exception, so the dereference below happens only on success.
  if (!bytes) ErrorToPy<core::WorkflowError>::convert(std::move(bytes.error())).raise();
  // The constructor copies the buffer, so the result outlives the local `bytes`.
  return nb::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

/// The captured state: the program stored it and a caller chose to load it, so its markers are trusted.
nb::object context_state(const Snap& s) {
  // A new dict on each call: adding or removing keys in it does not touch the snapshot.
  nb::dict out;
  // Keys are built from pointer and length, so a zero byte inside a key does not cut it short.
  for (const auto& [key, value] : s.value.context_state) out[nb::str(key.data(), key.size())] = new_state_value(value, true);
  return out;
}

// Gives one list per event type, in stored order: two values under `A` become `{"A": [v1, v2]}`. A
// type with no values keeps its key with an empty list.
nb::object collected_events(const Snap& s) {
  nb::dict out;
  for (const auto& [key, values] : s.value.collected_events) {
    nb::list list;
    for (const json::Value& v : values) list.append(json_to_py(v, Markers::Trusted));
    out[nb::str(key.data(), key.size())] = list;
  }
  return out;
}

// Gives one dict per pending event, in the snapshot's order, each with the keys `event_type`,
// `data` and `source_step`.
nb::object pending_events(const Snap& s) {
  nb::list out;
  for (const core::SerializedEvent& e : s.value.pending_events) {
    nb::dict d;
    d["event_type"] = nb::str(e.event_type.data(), e.event_type.size());
    d["data"] = json_to_py(e.data, Markers::Trusted);
    // An event without a source step gets `None`, so callers can read the key without testing for
    // it. The cast gives both branches of the conditional one type.
    d["source_step"] = e.source_step ? nb::object(nb::str(e.source_step->data(), e.source_step->size())) : nb::none();
    out.append(d);
  }
  return out;
}

// Converts the whole map into a new dict on each call, as `context_state` does.
nb::object metadata(const Snap& s) {
  nb::dict out;
  for (const auto& [key, value] : s.value.metadata) out[nb::str(key.data(), key.size())] = json_to_py(value, Markers::Trusted);
  return out;
}

// Indexed by `PyStepOutput::kind`: 0 is single, 1 multiple, 2 none. The factories below write
// these numbers and `is_none` compares with 2, so the order here must change together with them.
constexpr const char* kStepOutputKinds[] = {"single", "multiple", "none"};

// Checks that the object is an event and takes a reference to that same object; `arg` is the
// argument name the error should carry.
PyRef event_ref(nb::handle event, const char* arg) {
  if (as_event(event) == nullptr) {
    // The type error is raised only to be caught here and rebuilt with the argument's name. Both
    // ways out of this branch throw, so a wrong type never reaches the return.
    try {
      raise_type_error(event, "Event");
    } catch (nb::python_error& e) {
      throw argument_error(std::move(e), arg);
    }
  }
  return PyRef(event);
}

}  // namespace

void PyClass<PyStepOutput>::declare(nb::class_<PyStepOutput>& cls) {
  // `.none()` lets `None` through the binding layer, so that `event_ref` rejects it with the same
  // kind of error as other wrong types.
  cls.def_static(
      "single", [](nb::handle event) { return new_class_object(PyStepOutput{0, {event_ref(event, "event")}}); },
      nb::arg("event").none(), "single(event)\n--\n\nConstruct a single-event output.");
  cls.def_static(
      "multiple",
      [](nb::handle events) {
        // The kind is fixed before the items are looked at: an empty sequence still gives
        // `multiple` with a count of 0, and `is_none()` is then false.
        PyStepOutput out{1, {}};
        try {
          // Order and duplicates are kept. One bad item ends the walk by exception, and the partly
          // filled `out` is dropped with it.
          for_each_sequence_item(events, [&](nb::handle item) { out.events.push_back(event_ref(item, "events")); });
        } catch (nb::python_error& e) {
          throw argument_error(std::move(e), "events");
        }
        return new_class_object(std::move(out));
      },
      nb::arg("events").none(), "multiple(events)\n--\n\nConstruct a fan-out output from a list of events.");
  cls.def_static(
      "none", [] { return new_class_object(PyStepOutput{2, {}}); },
      "none()\n--\n\nConstruct a no-output result (side-effect only).");
  // `kind` is used as an array index without a check, so it must be 0, 1 or 2.
  cls.def_prop_ro(
      "kind", [](const PyStepOutput& o) { return std::string(kStepOutputKinds[o.kind]); },
      "Discriminator: ``\"single\"``, ``\"multiple\"`` or ``\"none\"``.");
  // Tests the kind, not the number of events.
  cls.def(
      "is_none", [](const PyStepOutput& o) { return o.kind == 2; },
      "is_none($self)\n--\n\nWhether this output has no events (the ``None`` variant).");
  cls.def(
      "events",
      [](const PyStepOutput& o) {
        // The list is new on each call but holds the stored event objects themselves: changing the
        // list leaves the output alone, while changing an event shows everywhere it is held.
        nb::list out;
        for (const PyRef& e : o.events) out.append(e.object());
        return out;
      },
      "events($self)\n--\n\nReturn all events carried by this output.\n\n"
      "Empty for ``none``, of length 1 for ``single`` and of length N for ``multiple``.");
  // An output made by `multiple` from three events prints as `StepOutput(kind=multiple, count=3)`.
  cls.def("__repr__", [](const PyStepOutput& o) {
    return std::string("StepOutput(kind=") + kStepOutputKinds[o.kind] + ", count=" + std::to_string(o.events.size()) + ")";
  });
}

// No constructor is bound here; from Python, a snapshot is made with `from_json` or
// `from_msgpack`.
void PyClass<PyWorkflowSnapshot>::declare(nb::class_<PyWorkflowSnapshot>& cls) {
  cls.def_prop_ro("version", [](const Snap& s) { return s.value.version; }, "Snapshot format version.");
  cls.def_prop_ro("workflow_name", [](const Snap& s) { return s.value.workflow_name; },
                  "Symbolic name of the workflow that produced this snapshot.");
  cls.def_prop_ro("run_id", [](const Snap& s) { return s.value.run_id.to_string(); }, "Run identifier (UUID, as a string).");
  cls.def_prop_ro(
      "timestamp",
      [](const Snap& s) { return serde::to_rfc3339_offset(s.value.timestamp); },
      "Wall-clock capture time as an ISO-8601 string.");
  // This and the next three are methods, not properties, because each call converts the stored
  // data again. Keep the result when reading several keys.
  cls.def("context_state", &context_state, "context_state($self)\n--\n\nDecoded view of the captured `context_state` map.");
  cls.def("collected_events", &collected_events,
          "collected_events($self)\n--\n\nFan-in collected events keyed by event-type identifier.");
  cls.def("pending_events", &pending_events,
          "pending_events($self)\n--\n\nPending events that were still in the routing channel at capture time.");
  cls.def("metadata", &metadata, "metadata($self)\n--\n\nFree-form metadata captured alongside the snapshot.");
  // These two go through `bind::method` because they return a `Res`, whose error still has to
  // become a Python exception.
  bind::method<&to_json>(cls, "to_json", "to_json($self)\n--\n\nSerialize the snapshot to a JSON string.");
  bind::method<&to_json_pretty>(cls, "to_json_pretty", "to_json_pretty($self)\n--\n\nPretty-printed JSON form.");
  bind::static_method<&from_json>(cls, "from_json", nb::arg("json").none(),
                                  "from_json(json)\n--\n\nDeserialize a snapshot from a JSON string.");
  cls.def("to_msgpack", &to_msgpack, "to_msgpack($self)\n--\n\nSerialize the snapshot to `MessagePack` bytes.");
  bind::static_method<&from_msgpack>(cls, "from_msgpack", nb::arg("data").none(),
                                     "from_msgpack(data)\n--\n\nDeserialize a snapshot from `MessagePack` bytes.");
  // `pending` counts the pending events and `refs` the entries of `context_state`: two events and
  // three state keys print as `pending=2, refs=3`. Collected events and metadata are not shown.
  cls.def("__repr__", [](const Snap& s) {
    return "WorkflowSnapshot(workflow_name=" + s.value.workflow_name + ", run_id=" + s.value.run_id.to_string() +
           ", version=" + std::to_string(s.value.version) + ", pending=" + std::to_string(s.value.pending_events.size()) +
           ", refs=" + std::to_string(s.value.context_state.size()) + ")";
  });
}

namespace {

// Runs during static initialization, like the table in the registries source; the strings are the
// names Python sees.
const bool registered = register_additions({
    {"StepOutput", &class_getter<PyStepOutput>},
    {"WorkflowSnapshot", &class_getter<PyWorkflowSnapshot>},
});

}  // namespace

}  // namespace vornex::py
