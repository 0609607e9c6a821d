// WorkflowCheckpoint and PersistedEvent. Values going in are converted strictly (a value that is
// not JSON is a TypeError, never a marker that would dangle later); values read back are outside
// data: plain conversion.
#include "py/persist/checkpoint.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/extract.h"
#include "py/llm/class_util.h"
#include "serde/timestamp.h"

namespace vornex::py {

// Converts checkpoint records between Python and the persistence layer and binds the two classes
// that expose them. On the way in, the constructors check each argument and build a complete
// record before any object exists; on the way out, the getters make new Python values from the
// record at each read. The byte form bypasses those argument checks and uses the store's own
// encoder and decoder. Both classes reach the module through a table registered during static
// initialization.
persist::Uuid parse_run_id(std::string_view text) {
  auto id = persist::Uuid::parse(text);
  if (!id) {
    std::string reason = id.error().message();
    constexpr std::string_view kPrefix = "UUID parsing failed: ";
    // Drops the parser's own prefix so that the message does not say the same thing twice: a
    // reason `UUID parsing failed: X` reaches Python as `invalid run_id UUID: X`.
    if (reason.starts_with(kPrefix)) reason.erase(0, kPrefix.size());
    raise_py(PyExc_ValueError, "invalid run_id UUID: " + reason);
  }
  return *id;
}

namespace {

using Checkpoint = PyWorkflowCheckpoint;

// The JSON reader's words for a value of the wrong kind.
std::string kind_words(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    // Signed and unsigned integers are read through their own types. Reading 18446744073709551615
    // as signed would print it as -1.
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_float:
      return fmt::format("floating point `{}`", debug_f64(v.get<double>()));
    case json::Value::value_t::string:
      return "string " + quoted_form(v.get_ref<const std::string&>());
    case json::Value::value_t::array:
      return "sequence";
    // Objects end up here, though `json_map_arg` asks only about values that are not objects.
    default:
      return "map";
  }
}

// None gives an empty map, and any other value must convert to a JSON object. With `what` set to
// `state`, the list `[1]` fails with "state must be a dict[str, Any]: invalid type: sequence,
// expected a map", and 5 is reported as "integer `5`".
persist::JsonMap json_map_arg(nb::handle value, std::string_view what) {
  persist::JsonMap out;
  if (value.is_none()) return out;
  json::Value v = py_to_json_plain(value);
  if (!v.is_object())
    raise_py(PyExc_ValueError,
             fmt::format("{} must be a dict[str, Any]: invalid type: {}, expected a map", what,
                         kind_words(v)));
  // `v` is a local temporary, so its elements can be moved out instead of deep-copied; the keys
  // are const inside the map and are copied.
  for (auto& [k, e] : v.get_ref<json::Value::object_t&>()) out.emplace(k, std::move(e));
  return out;
}

nb::object json_map_to_py(const persist::JsonMap& map) {
  nb::dict out;
  // The key is passed with its length, so a zero byte inside it does not cut it short.
  for (const auto& [k, v] : map) out[nb::str(k.data(), k.size())] = json_to_py(v, Markers::Plain);
  return out;
}

// Takes a `PersistedEvent` (subclasses included) or a dict with a str under `event_type` and an
// optional `data`. Other dict keys are ignored.
persist::SerializedEvent event_arg(nb::handle item) {
  PyObject* type = lazy_type_object<PyPersistedEvent>();
  if (type == nullptr) throw nb::python_error();
  // The record is cloned, so the checkpoint owns its event and the caller's object keeps its
  // value.
  if (PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(type)))
    return clone_class_value<PyPersistedEvent>(item).value;
  if (!PyDict_Check(item.ptr()))
    raise_py(PyExc_TypeError, "pending_events entries must be PersistedEvent or dict");
  // Looked up among the stored items only (no `__missing__`); an error of the lookup itself
  // propagates.
  static PyObject* const kEventType = PyUnicode_InternFromString("event_type");
  // Returns a borrowed reference, so nothing is released here. Null has two meanings, told apart
  // by `PyErr_Occurred`: the lookup failed, or the key is absent.
  PyObject* event_type = PyDict_GetItemWithError(item.ptr(), kEventType);
  if (event_type == nullptr) {
    if (PyErr_Occurred()) throw nb::python_error();
    raise_py(PyExc_TypeError, "each pending_events entry must have 'event_type'");
  }
  if (!PyUnicode_Check(event_type)) raise_type_error(event_type, "str");
  persist::SerializedEvent e;
  e.event_type = nb::cast<std::string>(nb::handle(event_type));
  static PyObject* const kData = PyUnicode_InternFromString("data");
  PyObject* data = PyDict_GetItemWithError(item.ptr(), kData);
  if (data == nullptr && PyErr_Occurred()) throw nb::python_error();
  // A missing `data` is no error and is stored as JSON null, as `make_event` does for None.
  e.data = data == nullptr ? json::Value(nullptr) : py_to_json_plain(data);
  return e;
}

// The stored-record reader also takes "UTC" and "+0200" as offsets; a caller's text must end in
// "Z", "z" or a sign with "hh:mm".
serde::Result<serde::Timestamp> parse_strict_timestamp(std::string_view text) {
  // The general reader runs first; the fixed positions used below hold only for text it accepted.
  auto t = serde::Timestamp::parse_rfc3339(text);
  if (!t) return t;
  // It parsed, so the date, separator and time fill the first 19 bytes, then an optional fraction.
  std::size_t i = 19;
  if (text[i] == '.')
    for (++i; text[i] >= '0' && text[i] <= '9'; ++i) {
    }
  const char offset = text[i];
  // Tells `+02:00` from `+0200`. In `2024-01-02T03:04:05.25+02:00` the scan stops at index 22 on
  // the sign, and index 25 holds the colon; with `+0200` it holds a digit and the text is refused.
  // Testing the sign first keeps a final `Z` from reading past the end.
  const bool colon = (offset == '+' || offset == '-') && text[i + 3] == ':';
  if (offset != 'Z' && offset != 'z' && !colon)
    return std::unexpected(serde::Error::custom("input contains invalid characters"));
  return t;
}

// Arguments are checked in the order run id, timestamp, state, events, metadata, so the first bad
// one decides which error the caller sees. The record stays local until the end, so a failure
// leaves no half-built checkpoint.
Checkpoint make_checkpoint(std::string workflow_name, std::string run_id, std::string timestamp,
                           nb::object state, std::optional<std::vector<nb::object>> pending_events,
                           nb::object metadata) {
  Checkpoint c;
  c.value.workflow_name = std::move(workflow_name);
  // An empty run id asks for a new random one, and an empty timestamp for the current time; only
  // non-empty text is parsed.
  c.value.run_id = run_id.empty() ? persist::Uuid::random() : parse_run_id(run_id);
  if (timestamp.empty()) {
    c.value.timestamp = serde::Timestamp::now();
  } else {
    auto t = parse_strict_timestamp(timestamp);
    if (!t)
      raise_py(PyExc_ValueError, "invalid timestamp (expected RFC-3339): " + t.error().message());
    c.value.timestamp = *t;
  }
  c.value.state = json_map_arg(state, "state");
  if (pending_events)
    for (const nb::object& item : *pending_events)
      c.value.pending_events.push_back(event_arg(item));
  c.value.metadata = json_map_arg(metadata, "metadata");
  return c;
}

// Each event is copied into its own wrapper, so the returned objects do not depend on the
// checkpoint's lifetime, and changing the list leaves the checkpoint as it was.
nb::object pending_events(const Checkpoint& c) {
  std::vector<PyPersistedEvent> copies;
  copies.reserve(c.value.pending_events.size());
  for (const auto& e : c.value.pending_events) copies.push_back(PyPersistedEvent{e});
  return to_py(std::move(copies));
}

// Shows only the identifying fields; state, events and metadata are left out, which keeps the text
// short however large the checkpoint is.
std::string checkpoint_repr(const Checkpoint& c) {
  return "WorkflowCheckpoint(workflow_name=" + quoted_form(c.value.workflow_name) +
         ", run_id=" + quoted_form(c.value.run_id.to_string()) +
         ", timestamp=" + quoted_form(serde::to_rfc3339_offset(c.value.timestamp)) + ")";
}

// The stored form, as the built-in stores write it.
nb::object to_bytes(const Checkpoint& c) {
  auto bytes = persist::checkpoint_encode_for_store(c.value);
  // `raise` leaves the function by throwing, so `bytes` holds a value on the next line, where
  // Python gets its own copy of the buffer.
  if (!bytes) ErrorToPy<persist::PersistError>::convert(bytes.error()).raise();
  return nb::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Read as a store reads its entries, so a record that `to_bytes` wrote comes back whole, pickled
// state values included: such markers only ever come from the module's own capture of a run (the
// constructor refuses marker-shaped values).
std::expected<Checkpoint, persist::PersistError> from_bytes(BytesArg data) {
  auto c = persist::checkpoint_decode(data.data);
  // The error is returned, not raised here as in `to_bytes`; the `bind::static_method` wrapper
  // turns it into the Python exception.
  if (!c) return std::unexpected(std::move(c.error()));
  return Checkpoint{std::move(*c)};
}

PyPersistedEvent make_event(std::string event_type, nb::object data) {
  // The inner braces fill `SerializedEvent` by position, so they depend on its field order: event
  // type, then data.
  return PyPersistedEvent{
      {std::move(event_type), data.is_none() ? json::Value(nullptr) : py_to_json_plain(data)}};
}

}  // namespace

void PyClass<PyWorkflowCheckpoint>::declare(nb::class_<PyWorkflowCheckpoint>& cls) {
  // The argument names follow the parameter order of `make_checkpoint` and have to change with it.
  // `.none()` lets an explicit None through, which that function treats as empty state, events or
  // metadata.
  bind::constructor<&make_checkpoint>(
      cls, nb::arg("workflow_name"), nb::arg("run_id") = "", nb::arg("timestamp") = "",
      nb::arg("state").none() = nb::none(), nb::arg("pending_events").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  cls.def_prop_ro(
      "workflow_name", [](const Checkpoint& c) { return c.value.workflow_name; },
      "The name of the workflow that produced this checkpoint.");
  cls.def_prop_ro(
      "run_id", [](const Checkpoint& c) { return c.value.run_id.to_string(); },
      "The unique run id, formatted as a UUID string.");
  cls.def_prop_ro(
      "timestamp", [](const Checkpoint& c) { return serde::to_rfc3339_offset(c.value.timestamp); },
      "The checkpoint timestamp as an RFC-3339 string.");
  // Builds a new dict at each read, so `cp.state["x"] = 1` changes only that temporary dict and
  // not the checkpoint. Code that reads many keys should keep the dict in a variable.
  cls.def_prop_ro(
      "state", [](const Checkpoint& c) { return json_map_to_py(c.value.state); },
      "The state map (key -> JSON-decoded Python value).");
  cls.def_prop_ro("pending_events", &pending_events,
                  "The list of pending events captured at checkpoint time.");
  cls.def_prop_ro(
      "metadata", [](const Checkpoint& c) { return json_map_to_py(c.value.metadata); },
      "The metadata map (key -> JSON-decoded Python value).");
  cls.def("to_bytes", &to_bytes,
          "to_bytes($self)\n--\n\n"
          "The checkpoint's stored form (MessagePack), as the built-in stores keep it.\n\n"
          "A store written in Python keeps these bytes and hands them to ``from_bytes`` on\n"
          "``load``, which gives back the checkpoint as it was, pickled state values included.");
  bind::static_method<&from_bytes>(
      cls, "from_bytes", nb::arg("data").none(),
      "from_bytes(data)\n--\n\n"
      "Rebuild a checkpoint from the bytes of ``to_bytes`` (or the record's JSON form), as a\n"
      "built-in store reads its entries; raises ``PersistError`` when they hold no checkpoint.");
  cls.def("__repr__", &checkpoint_repr);
}

void PyClass<PyPersistedEvent>::declare(nb::class_<PyPersistedEvent>& cls) {
  bind::constructor<&make_event>(cls, nb::arg("event_type"), nb::arg("data").none() = nb::none());
  cls.def_prop_ro(
      "event_type", [](const PyPersistedEvent& e) { return e.value.event_type; },
      "The event type identifier (e.g. ``\"vornex::StartEvent\"``).");
  cls.def_prop_ro(
      "data", [](const PyPersistedEvent& e) { return json_to_py(e.value.data, Markers::Plain); },
      "The event data as a Python value (decoded from JSON).");
  cls.def("__repr__", [](const PyPersistedEvent& e) {
    return "PersistedEvent(event_type=" + quoted_form(e.value.event_type) + ")";
  });
}

namespace {
// The flag exists for its initializer, which adds the entries during static initialization. The
// table holds getter functions, not class objects, so the entries themselves need no Python type
// to exist yet.
const bool registered = register_additions({
    {"WorkflowCheckpoint", &class_getter<PyWorkflowCheckpoint>},
    {"PersistedEvent", &class_getter<PyPersistedEvent>},
});
}  // namespace

}  // namespace vornex::py
