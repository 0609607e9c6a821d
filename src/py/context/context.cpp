// The Python classes `Context`, `StateNamespace` and `SessionNamespace`: thin views over a run's
// engine context; every member runs its engine operation to completion before returning.
#include "py/context/context.h"

#include "engine/handler.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/class_util.h"
#include "py/context/storage.h"
#include "py/engine_errors.h"
#include "py/event_value.h"
#include "py/middleware/usage.h"
#include "py/models/run_usage.h"

namespace vornex::py {
namespace {

/// An `event` argument: read into an engine event at extraction, so a wrong type names "event".
struct EventArg {
  core::EventPtr event;
};

// Sets the key itself as the exception's argument, as a dict does, so Python code can read it from
// `args[0]`. The string is built with its length, so a key containing a null character is kept
// whole. The C++ exception is thrown only after the Python error is set, because it takes over the
// pending error.
[[noreturn]] void raise_key_error(const std::string& key) {
  nb::str text(key.data(), key.size());
  PyErr_SetObject(PyExc_KeyError, text.ptr());
  throw nb::python_error();
}

// Copies the data into a new Python object, so the result does not depend on the engine's buffer.
// A failed allocation leaves a Python error pending, which is thrown on rather than returned as a
// null object.
nb::object bytes_object(const core::Bytes& data) {
  PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                            static_cast<Py_ssize_t>(data.size()));
  if (out == nullptr) throw nb::python_error();
  return nb::steal(out);
}

// --- shared bodies ----------------------------------------------------------------------

nb::object get_with_default(const core::Context& context, const std::string& key, nb::object fallback) {
  // None is the sign of no value here, so a key that resolves to None gives the fallback just as a
  // missing one does. `getitem` and `contains` of the state namespace follow the same rule.
  nb::object value = storage::load_value(context, key);
  return value.is_none() ? fallback : value;
}

nb::object get_bytes_body(const core::Context& context, const std::string& key,
                          std::optional<std::vector<std::uint8_t>> fallback) {
  std::optional<core::Bytes> data = block_on_runtime(context.get_bytes(key));
  // The test is on the optional and not on the length: stored data of zero bytes comes back as an
  // empty `bytes`, not as the fallback.
  if (data) return bytes_object(*data);
  // The fallback arrives as a byte vector, so the caller gets a new `bytes` object with equal
  // content, not the object passed as `default`.
  if (fallback) return bytes_object(*fallback);
  return nb::none();
}

/// Refuses a write or an event once the run has finished: nothing would ever read it.
void check_run_open(const core::Context& context) {
  // The writing and event methods call this before anything else, so a refused call has stored or
  // sent nothing. Reads do not call it and stay usable after the run ends.
  if (block_on_runtime(context.run_ended())) {
    raise_py(PyExc_RuntimeError,
             "the workflow run has finished: its context takes no more values or events");
  }
}

// --- Context ------------------------------------------------------------------------------

namespace ctx {

// `Context` and `StateNamespace` both write through `storage::store_value` on the same handle, so
// a value set through one is read through the other. A change to how values are stored belongs in
// `storage`, or the two would drift apart.
void set(const PyContext& self, std::string key, nb::object value) {
  check_run_open(self.context);
  storage::store_value(self.context, key, value);
}
nb::object get(const PyContext& self, std::string key, nb::object fallback) {
  return get_with_default(self.context, key, std::move(fallback));
}
// Goes straight to the byte store without choosing a tier. `BytesArg` accepts `bytes` and its
// subclasses only, so a `bytearray`, which `set` takes, is refused here with a TypeError.
void set_bytes(const PyContext& self, std::string key, BytesArg data) {
  check_run_open(self.context);
  storage::store_bytes(self.context, key, std::move(data.data));
}
nb::object get_bytes(const PyContext& self, std::string key, std::optional<std::vector<std::uint8_t>> fallback) {
  return get_bytes_body(self.context, key, std::move(fallback));
}
void send_event(const PyContext& self, EventArg event) {
  check_run_open(self.context);
  // The event was already converted during argument extraction and belongs to this call alone, so
  // it is moved into the engine. `event.event` must not be used after this line.
  block_on_runtime(self.context.send_event(std::move(event.event)));
}
void write_event_to_stream(const PyContext& self, EventArg event) {
  check_run_open(self.context);
  // The stream takes an event as its type name and JSON form: the form a reader of a stop or
  // start event looks in, so it sees the payload a step would.
  core::DynamicEvent published;
  // An event that is already dynamic has the name and JSON form the stream needs, so its contents
  // are moved out rather than serialised again. `event` is left emptied, which is fine because
  // nothing reads it afterwards.
  if (auto* dynamic = event.event->as<core::DynamicEvent>()) {
    published = std::move(*dynamic);
  } else {
    // Any other event is rebuilt from its type name and JSON, so the stream carries one kind of
    // event whatever class was passed in. The name is copied into a string the published event
    // owns.
    published = core::DynamicEvent(std::string(event.event->event_type()), event.event->to_json());
  }
  block_on_runtime(self.context.write_event_to_stream(std::move(published)));
}
// Two sources are combined here: `self` only answers whether its run is still open, while the
// usage goes to the recorder of the step that is calling. Code outside a step has no recorder and
// gets a RuntimeError, even with an open context in hand.
void emit_usage(const PyContext& self, PyUsageEvent event) {
  check_run_open(self.context);
  // Held as a shared pointer for the whole call, so the recorder stays alive until `record`
  // returns.
  std::shared_ptr<engine::UsageRecorder> recorder = python_usage_recorder();
  if (!recorder) {
    raise_py(PyExc_RuntimeError,
             "emit_usage() counts usage in the run whose step is calling; no workflow step is "
             "running here");
  }
  const llm::UsageEvent& e = event.value;
  core::UsageEvent out;
  out.provider = e.provider;
  out.model = e.model;
  // A custom modality is recorded under its own label, since its kind alone would not tell one
  // custom modality from another. The built-in kinds use their fixed name.
  out.modality = e.modality.kind == llm::Modality::Kind::Custom ? e.modality.label
                                                                : std::string(e.modality.name());
  // The counts are matched by position, not by name: prompt, completion, total, reasoning, cached
  // input, audio input, audio output. Keep this order in step with the fields of the engine's
  // usage type; two swapped counts could compile and be recorded wrongly without an error.
  out.usage = {e.prompt_tokens,      e.completion_tokens,   e.total_tokens,
               e.reasoning_tokens,   e.cached_input_tokens, e.audio_input_tokens,
               e.audio_output_tokens};
  out.image_count = e.image_count;
  out.audio_seconds = e.audio_seconds;
  out.video_seconds = e.video_seconds;
  out.cost_usd = e.cost_usd;
  out.latency_ms = e.latency_ms;
  // This is the run id carried by the usage event, turned into text. It is not replaced by the id
  // of the context's run.
  out.run_id = e.run_id.to_string();
  // Through the recorder of the call this code is part of, if any: that call then does not count
  // its answer again.
  recorder->record(std::move(out));
}
// The engine returns either an id or an error. Every error becomes the same RuntimeError, without
// the engine's own detail. `raise_py` throws, so the dereference below is reached only with a
// valid id.
std::string run_id(const PyContext& self) {
  std::expected<core::Uuid, core::WorkflowError> id = block_on_runtime(self.context.run_id());
  if (!id) raise_py(PyExc_RuntimeError, "run_id must be set in workflow metadata");
  return id->to_string();
}
// Each call wraps another clone of the handle. The view keeps no values itself, so dropping it
// loses nothing, and separate views of one context see the same state.
PyStateNamespace state(const PyContext& self) { return PyStateNamespace{self.context}; }
// Same wrapping as `state`, but this view reads and writes the live-object store, where a key is
// looked up separately from the state values.
PySessionNamespace session(const PyContext& self) { return PySessionNamespace{self.context}; }
// Prints no contents: the context is not even read, so showing the object in a log or debugger
// never waits on the engine.
std::string repr(const PyContext&) { return "Context()"; }

}  // namespace ctx

// --- StateNamespace ---------------------------------------------------------------------------

namespace state_ns {

// Bound as both `set` and `__setitem__`, so `state[key] = value` has the same open-run check and
// the same choice of tier.
void set(const PyStateNamespace& self, std::string key, nb::object value) {
  check_run_open(self.context);
  storage::store_value(self.context, key, value);
}
nb::object get(const PyStateNamespace& self, std::string key, nb::object fallback) {
  return get_with_default(self.context, key, std::move(fallback));
}
void set_bytes(const PyStateNamespace& self, std::string key, BytesArg data) {
  check_run_open(self.context);
  storage::store_bytes(self.context, key, std::move(data.data));
}
// Shares its body with `Context.get_bytes`, so the rules for empty data and for the default are
// the same in both.
nb::object get_bytes(const PyStateNamespace& self, std::string key,
                     std::optional<std::vector<std::uint8_t>> fallback) {
  return get_bytes_body(self.context, key, std::move(fallback));
}
// Because None stands for no value, a key holding None raises KeyError here, where `get` would
// return its default.
nb::object getitem(const PyStateNamespace& self, std::string key) {
  nb::object value = storage::load_value(self.context, key);
  if (value.is_none()) raise_key_error(key);
  return value;
}
// Agrees with `getitem`: `key in state` is true exactly when the load gives something other than
// None. The value is loaded in full to find out, so for a large value this costs as much as
// reading it.
bool contains(const PyStateNamespace& self, std::string key) {
  return !storage::load_value(self.context, key).is_none();
}
std::string repr(const PyStateNamespace&) { return "StateNamespace()"; }

}  // namespace state_ns

// --- SessionNamespace -----------------------------------------------------------------------------

namespace session_ns {

// Keeps a reference to the object itself, with no choice of tier and no serialisation, so a later
// `get` returns the same object.
void set(const PySessionNamespace& self, std::string key, nb::object value) {
  check_run_open(self.context);
  storage::store_object(self.context, key, value);
}
nb::object get(const PySessionNamespace& self, std::string key, nb::object fallback) {
  nb::object value = storage::load_object(self.context, key);
  // A missing key shows as an invalid handle, not as None. A None stored in the session is
  // therefore a real value and is returned in place of the fallback, unlike in the state
  // namespace.
  return value.is_valid() ? value : fallback;
}
nb::object getitem(const PySessionNamespace& self, std::string key) {
  nb::object value = storage::load_object(self.context, key);
  // Tests validity for the same reason as `get`: only a missing key raises KeyError, and a stored
  // None is returned.
  if (!value.is_valid()) raise_key_error(key);
  return value;
}
// There is no open-run check, so live references can still be dropped once the run has finished.
// The local copy is another handle to the same context, so the removal is seen through `self` and
// every other view.
void remove(const PySessionNamespace& self, std::string key) {
  core::Context handle = self.context;
  block_on_runtime(handle.remove_object(std::move(key)));
}
bool has(const PySessionNamespace& self, std::string key) {
  // Asks the engine whether the key exists without fetching the object, so a key holding None
  // counts as present.
  return block_on_runtime(self.context.contains_object(std::move(key)));
}
std::string repr(const PySessionNamespace&) { return "SessionNamespace()"; }

}  // namespace session_ns

template <typename T>
void delitem(const T&, std::string) {
  // Python sends `del ns[key]` here, and the call fails whether or not the key exists. Session
  // entries are removed with `remove`; the state namespace declares no method for removal.
  raise_py(PyExc_NotImplementedError, "can't delete item");
}

}  // namespace

// Ties `EventArg` to argument extraction, so conversion happens before the method body starts. An
// object that cannot be read as an event fails before `check_run_open` runs, even when the run has
// already finished.
template <>
struct Extract<EventArg> {
  static EventArg load(nb::handle h) { return EventArg{event_arg_to_engine(h)}; }
  // Hands the event over by move, leaving the extracted holder empty. The method then owns the
  // event and can pass it on without a copy.
  static EventArg pass(EventArg& e) { return std::move(e); }
  static std::string stub() { return "Event"; }
};

}  // namespace vornex::py

namespace vornex::py {

template <>
struct PyClass<PyStateNamespace> {
  static constexpr const char* name = "StateNamespace";
  static constexpr const char* doc =
      "Namespace for persistable workflow state.\n\n"
      "Routes through the same four-tier dispatch as `ctx.set` / `ctx.get` (bytes, JSON, pickle,\n"
      "live object). The first three tiers are durable across `pause()` / `resume()` and checkpoint\n"
      "stores; the live-object tier, the last resort for unpicklable values, is in-process only.";
  static void declare(nb::class_<PyStateNamespace>& cls) {
    // Each doc string opens with the signature in CPython's form, ended by `--` and a blank line.
    // That text is written by hand, so change it together with the `nb::arg` list beside it.
    bind::method<&state_ns::set>(cls, "set", nb::arg("key"), nb::arg("value"),
                                 "set($self, key, value)\n--\n\nStore a value under the given key.\n\n"
                                 "See `Context.set` for the 4-tier dispatch order.");
    // The default is given twice, as `nb::none()` for the call and as `default=None` in the text.
    // The two must agree.
    bind::method<&state_ns::get>(cls, "get", nb::arg("key"), nb::arg("default") = nb::none(),
                                 "get($self, key, default=None)\n--\n\nRetrieve a value previously stored under the "
                                 "given key.\n\nA missing key returns `default` (defaults to None).");
    bind::method<&state_ns::set_bytes>(cls, "set_bytes", nb::arg("key"), nb::arg("data"),
                                       "set_bytes($self, key, data)\n--\n\nStore raw binary data under the given key.");
    bind::method<&state_ns::get_bytes>(cls, "get_bytes", nb::arg("key"), nb::arg("default") = nb::none(),
                                       "get_bytes($self, key, default=None)\n--\n\nRetrieve raw binary data "
                                       "previously stored under the given key.\n\nA missing key returns `default` "
                                       "(defaults to None).");
    // Bound to `getitem` and not to `get`, because indexing has no default to fall back on and has
    // to raise KeyError.
    bind::method<&state_ns::getitem>(cls, "__getitem__", nb::arg("key"));
    bind::method<&state_ns::set>(cls, "__setitem__", nb::arg("key"), nb::arg("value"));
    // The template is instantiated for each namespace class because a bound function takes its own
    // class as the first parameter.
    bind::method<&delitem<PyStateNamespace>>(cls, "__delitem__", nb::arg("key"));
    bind::method<&state_ns::contains>(cls, "__contains__", nb::arg("key"));
    bind::method<&state_ns::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PySessionNamespace> {
  static constexpr const char* name = "SessionNamespace";
  static constexpr const char* doc =
      "Namespace for live in-process references.\n\n"
      "Values are held as shared handles to the Python objects in the context's objects map\n"
      "(`ContextInner.objects`); identity is preserved within a single workflow run. Entries are\n"
      "not serialised into snapshots: what happens to them at pause time is decided by the\n"
      "workflow's `session_pause_policy`.";
  static void declare(nb::class_<PySessionNamespace>& cls) {
    bind::method<&session_ns::set>(cls, "set", nb::arg("key"), nb::arg("value"),
                                   "set($self, key, value)\n--\n\nStore a live reference under the given key.\n\n"
                                   "The value is not serialised; identity is preserved within this run.");
    // Here the default is used only for a missing key, while the state namespace also uses it for
    // a key that holds None.
    bind::method<&session_ns::get>(cls, "get", nb::arg("key"), nb::arg("default") = nb::none(),
                                   "get($self, key, default=None)\n--\n\nRetrieve a live reference previously stored "
                                   "under the given key.\n\nA missing key returns `default` (defaults to None).");
    bind::method<&session_ns::remove>(cls, "remove", nb::arg("key"),
                                      "remove($self, key)\n--\n\nRemove a live reference stored under the given key.");
    bind::method<&session_ns::has>(cls, "has", nb::arg("key"),
                                   "has($self, key)\n--\n\nCheck whether a live reference exists under the given key.");
    bind::method<&session_ns::getitem>(cls, "__getitem__", nb::arg("key"));
    bind::method<&session_ns::set>(cls, "__setitem__", nb::arg("key"), nb::arg("value"));
    bind::method<&delitem<PySessionNamespace>>(cls, "__delitem__", nb::arg("key"));
    // `key in session` and `has` are one function, so the two cannot give different answers.
    bind::method<&session_ns::has>(cls, "__contains__", nb::arg("key"));
    bind::method<&session_ns::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyContext> {
  static constexpr const char* name = "Context";
  static constexpr const char* doc =
      "Shared workflow context accessible by all steps.\n\n"
      "Typed key/value storage shared by the steps of one run, event emission into the run's\n"
      "routing queue and publishing to its external stream. Any Python value is accepted:\n"
      "JSON-serializable values, raw bytes, picklable objects, or live references for\n"
      "unpicklable objects such as database connections.\n\n"
      "Example::\n\n"
      "    @step\n"
      "    async def count(ctx: Context, ev: StartEvent) -> StopEvent:\n"
      "        ctx.set(\"counter\", ctx.get(\"counter\", 0) + 1)\n"
      "        ctx.set(\"model\", MyModel(name=\"x\"))          # pickled\n"
      "        ctx.set(\"db\", sqlite3.connect(\":memory:\"))   # live reference\n"
      "        return StopEvent(result=ctx.get(\"counter\"))\n";
  static void declare(nb::class_<PyContext>& cls) {
    // `set` and `get` are bound to the functions in `ctx`, which share their storage calls with
    // `ctx.state`. Unlike the namespaces, this class declares no item access: `ctx[key]` is not
    // offered, but `ctx.state[key]` is.
    bind::method<&ctx::set>(cls, "set", nb::arg("key"), nb::arg("value"),
                            "set($self, key, value)\n--\n\nStore any value under the given key.\n\n"
                            "Storage tiers, first match wins:\n"
                            "- `bytes`/`bytearray` → raw binary (survives snapshots)\n"
                            "- JSON-serializable (dict, list, str, int, float, bool, None) → JSON (survives snapshots)\n"
                            "- Picklable objects (Pydantic, dataclasses, etc.) → pickled bytes (survives snapshots)\n"
                            "- Unpicklable objects (DB connections, file handles) → live reference (same-process only)\n"
                            "What the key held before, in any tier, is replaced.");
    bind::method<&ctx::get>(cls, "get", nb::arg("key"), nb::arg("default") = nb::none(),
                            "get($self, key, default=None)\n--\n\nRetrieve a value previously stored under the "
                            "given key.\n\nA missing key, or a value that resolves to None, gives `default`.");
    bind::method<&ctx::set_bytes>(cls, "set_bytes", nb::arg("key"), nb::arg("data"),
                                  "set_bytes($self, key, data)\n--\n\nStore raw binary data under the given key.\n\n"
                                  "Equivalent to `set` with a `bytes` value, for callers who want to be explicit.");
    // The default is converted to bytes along with the other arguments, so it must be bytes or
    // None, whereas `get` takes any object.
    bind::method<&ctx::get_bytes>(cls, "get_bytes", nb::arg("key"), nb::arg("default") = nb::none(),
                                  "get_bytes($self, key, default=None)\n--\n\nRetrieve raw binary data previously "
                                  "stored under the given key.\n\nReturns `default` when the key does not exist or "
                                  "its value is not raw bytes.");
    bind::method<&ctx::send_event>(cls, "send_event", nb::arg("event"),
                                   "send_event($self, event)\n--\n\nEmit an event into the internal routing queue.\n\n"
                                   "The event goes to every step whose `accepts` list includes its event type.");
    // The engine call differs from that of `send_event`: this one publishes to readers outside the
    // run and starts no step. Code that needs both effects has to call both methods.
    bind::method<&ctx::write_event_to_stream>(
        cls, "write_event_to_stream", nb::arg("event"),
        "write_event_to_stream($self, event)\n--\n\nPublish an event to the external broadcast stream.\n\n"
        "Consumers of `WorkflowHandler.stream_events()` receive it; unlike `send_event`, it is not routed\n"
        "through the step registry.");
    bind::method<&ctx::emit_usage>(cls, "emit_usage", nb::arg("event"),
                                   "emit_usage($self, event)\n--\n\nCount a `UsageEvent` in this "
                                   "run's `usage_total` / `cost_total_usd`\n"
                                   "and publish it on the event stream.\n\n"
                                   "For a custom provider whose calls the engine cannot see. Call "
                                   "it from the step's code (or code\n"
                                   "the step awaits): a model call that the code is part of then "
                                   "counts this usage instead of its\n"
                                   "answer's, so nothing is counted twice.");
    bind::method<&ctx::run_id>(cls, "run_id", "run_id($self)\n--\n\nGet the workflow run ID.\n\n"
                                              "The UUID string for this workflow run.");
    // Declared as a getter, so Python code writes `ctx.state.set(...)` without calling `state`. It
    // returns a view and does no engine work until a method of the view is used.
    bind::getter<&ctx::state>(cls, "state",
                              "Persistable workflow state.\n\nSurvives `pause()` / `resume()`, checkpoints and "
                              "durable storage.\n\n    ctx.state.set(\"plan\", plan)\n    plan = "
                              "ctx.state.get(\"plan\")\n");
    bind::getter<&ctx::session>(cls, "session",
                                "Live in-process references.\n\nIdentity is preserved within a single workflow "
                                "run; entries are subject to the workflow's `session_pause_policy` on snapshot.\n\n"
                                "    ctx.session.set(\"db\", sqlite3.connect(\":memory:\"))\n    db = "
                                "ctx.session.get(\"db\")\n");
    bind::method<&ctx::repr>(cls, "__repr__");
  }
};

// The handle is copied into the new object, so the Python `Context` does not rely on the caller's
// variable staying alive. A step may keep its context after it returns; once the run has ended,
// reads still go through and writes are refused.
nb::object new_context(const core::Context& context) { return new_class_object(PyContext{context}); }

namespace {

// The constant exists for its initialiser, which registers the three classes when this code is
// loaded, with no explicit call. Only the addresses of the getters are passed here. The names
// repeat those in the `PyClass` specialisations, so a renamed class has to be changed in both
// places.
const bool registered = register_additions({
    {"Context", &class_getter<PyContext>},
    {"StateNamespace", &class_getter<PyStateNamespace>},
    {"SessionNamespace", &class_getter<PySessionNamespace>},
});

}  // namespace

}  // namespace vornex::py
