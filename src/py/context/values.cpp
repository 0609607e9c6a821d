// `StateValue`, `BytesWrapper` and `CallbackFieldStore`: small immutable value classes of the context.
#include <fmt/format.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/context/context.h"
#include "py/convert.h"

namespace vornex::py {
namespace {

// Gives Python three small value classes over C++ data: a tagged engine state value, a typed
// holder of bytes, and a store that forwards to two callables. Each class has a struct, a
// namespace of free functions that take the struct by const reference, and a `PyClass`
// specialisation that binds those functions to Python names. State values enter through the
// factories, `from_dict` or `new_state_value`, and leave through the accessors, `to_dict` or
// `state_value_of`. The `trusted` flag set on entry decides whether markers in the JSON are
// resolved on the way out. Byte payloads are copied into new Python `bytes` here.
nb::object bytes_of(const std::vector<std::uint8_t>& data) {
  // An empty vector may have a null `data()`; with size 0 Python still returns `b""`, so empty
  // input needs no case of its own.
  PyObject* out =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
  if (out == nullptr) throw nb::python_error();
  return nb::steal(out);
}

/// A `dict` argument (subclasses included), converted to a JSON object with registry markers.
struct StateDictArg {
  json::Value value;
};

}  // namespace

// Stands outside the unnamed namespace because a template can only be specialised from a namespace
// that encloses it.
template <>
struct Extract<StateDictArg> {
  // The conversion uses the registry form but keeps the outer dict a JSON object: values such as
  // tuples are pickled into markers, while a dict whose only key is a marker key is refused with a
  // ValueError before `from_dict` sees it.
  static StateDictArg load(nb::handle h) {
    if (!PyDict_Check(h.ptr())) raise_type_error(h, "dict");
    return StateDictArg{py_dict_to_json_map(h)};
  }
  // Moves the JSON tree into the call instead of copying it, so a loaded argument is spent after
  // one use.
  static StateDictArg pass(StateDictArg& d) { return std::move(d); }
  static std::string stub() { return "dict[str, Any]"; }
};

/// `StateValue`: one engine state value. `trusted` is set for values read from the run's own
/// stored state (a snapshot) and for values built here: the conversion from Python never lets a
/// marker of the caller's through as JSON, so every marker in them is the module's own.
struct PyStateValue {
  core::StateValue value;
  // With false, an object shaped like a marker comes out as an ordinary dict. Set it to true only
  // when the origin of every marker is known, because reading a trusted value can run
  // `pickle.loads`.
  bool trusted = false;
};

namespace {
namespace state_value {

using Kind = core::StateValue::Kind;

PyStateValue json(Json value) { return {core::StateValue::of_json(std::move(value.value)), true}; }
PyStateValue bytes(std::vector<std::uint8_t> data) { return {core::StateValue::of_bytes(std::move(data)), false}; }
PyStateValue native(std::vector<std::uint8_t> data) { return {core::StateValue::of_native(std::move(data)), false}; }

// Being `[[noreturn]]`, it lets `decode_bytes` and `from_dict` end a branch with this call and no
// return value.
[[noreturn]] void invalid(const std::string& why) { raise_py(PyExc_ValueError, "invalid StateValue dict: " + why); }

// Reads the payload of a `Bytes` or `Native` entry. A string gives its UTF-8 bytes, so "é" becomes
// the two bytes 0xC3 0xA9. A Python tuple does not arrive as an array: the registry form has
// already pickled it into a marker object, which is refused here.
core::Bytes decode_bytes(const json::Value& payload) {
  if (payload.is_string()) {
    const auto& s = payload.get_ref<const std::string&>();
    return core::Bytes(s.begin(), s.end());
  }
  if (!payload.is_array()) invalid("expected a sequence of bytes or a string");
  core::Bytes out;
  out.reserve(payload.size());
  for (const json::Value& item : payload) {
    // Parsers and converters may store a non-negative integer as signed or unsigned, so both are
    // tried. 300 fails this test, then the signed one, and is refused; so are -1, 1.0 and true.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    } else if (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    } else {
      invalid(fmt::format("invalid byte value {}, expected an integer from 0 to 255", item.dump()));
    }
  }
  return out;
}

// Expects exactly one entry, the variant's name and its payload: `{"Bytes": [1, 255]}` gives two
// bytes, while `{}` or a dict with two keys raises ValueError.
PyStateValue from_dict(StateDictArg arg) {
  const json::Value& v = arg.value;
  if (!v.is_object() || v.size() != 1) invalid("expected a map with a single key");
  // The entry through a plain iterator: a structured binding to `*items().begin()` outlives its
  // proxy.
  const auto only = v.begin();
  const std::string& name = only.key();
  const json::Value& payload = only.value();
  // Trusted, because the markers inside were made by the conversion of the argument. `{"Json": (1,
  // 2)}` holds a pickled marker, and `as_json` gives the tuple back; untrusted, it would return
  // the marker as a dict.
  if (name == "Json") return {core::StateValue::of_json(payload), true};
  if (name == "Bytes") return {core::StateValue::of_bytes(decode_bytes(payload)), false};
  if (name == "Native") return {core::StateValue::of_native(decode_bytes(payload)), false};
  invalid(fmt::format("unknown variant `{}`, expected one of `Json`, `Bytes`, `Native`", name));
}

Markers markers(const PyStateValue& self) { return self.trusted ? Markers::Trusted : Markers::Plain; }

std::string kind(const PyStateValue& self) {
  switch (self.value.kind) {
    case Kind::Json: return "json";
    case Kind::Bytes: return "bytes";
    case Kind::Native: return "native";
  }
  // Reached only if `kind` holds none of the enumerators above; it keeps that path from ending
  // without a value.
  return "json";
}
bool is_json(const PyStateValue& self) { return self.value.kind == Kind::Json; }
bool is_bytes(const PyStateValue& self) { return self.value.kind == Kind::Bytes; }
bool is_native(const PyStateValue& self) { return self.value.kind == Kind::Native; }

// Converts afresh on each call, so changing a returned list or dict leaves the state value as it
// was. An object held by session reference is the exception: the registry hands back the live
// object, and raises RuntimeError if it cannot be found.
nb::object as_json(const PyStateValue& self) {
  if (!is_json(self)) raise_py(PyExc_ValueError, "StateValue is not a Json variant");
  return json_to_py(self.value.json, markers(self));
}
nb::object as_bytes(const PyStateValue& self) {
  if (!is_bytes(self)) raise_py(PyExc_ValueError, "StateValue is not a Bytes variant");
  return bytes_of(self.value.bytes);
}
// Returns the serialized bytes as they are; nothing is unpickled here, and that step is left to
// the caller.
nb::object as_native(const PyStateValue& self) {
  if (!is_native(self)) raise_py(PyExc_ValueError, "StateValue is not a Native variant");
  return bytes_of(self.value.bytes);
}
// Byte payloads become a list of integers, the form `decode_bytes` accepts: `b"\x01\xff"` gives
// `{"Bytes": [1, 255]}`. The wrapping dict uses one nesting level, so JSON already at
// `kMaxJsonNesting` levels passes `as_json` but raises ValueError here.
nb::object to_dict(const PyStateValue& self) {
  json::Value out = json::Value::object();
  switch (self.value.kind) {
    case Kind::Json: out["Json"] = self.value.json; break;
    case Kind::Bytes: out["Bytes"] = json::Value(self.value.bytes); break;
    case Kind::Native: out["Native"] = json::Value(self.value.bytes); break;
  }
  return json_to_py(out, markers(self));
}
// Shows the size of a byte payload and never the content, and does not convert the JSON, so no
// marker is resolved just by printing a value.
std::string repr(const PyStateValue& self) {
  switch (self.value.kind) {
    case Kind::Json: return "StateValue.Json(...)";
    case Kind::Bytes: return fmt::format("StateValue.Bytes(len={})", self.value.bytes.size());
    case Kind::Native: return fmt::format("StateValue.Native(len={})", self.value.bytes.size());
  }
  return "StateValue.Json(...)";
}

}  // namespace state_value

// --- BytesWrapper ---------------------------------------------------------------------------------

struct PyBytesWrapper {
  std::vector<std::uint8_t> data;
};

namespace bytes_wrapper {
PyBytesWrapper make(std::vector<std::uint8_t> data) { return {std::move(data)}; }
nb::object data(const PyBytesWrapper& self) { return bytes_of(self.data); }
// Python also uses the length for truth tests when a class has no `__bool__`, so a wrapper around
// `b""` counts as false.
std::size_t len(const PyBytesWrapper& self) { return self.data.size(); }
std::string repr(const PyBytesWrapper& self) { return fmt::format("BytesWrapper(len={})", self.data.size()); }
}  // namespace bytes_wrapper

// --- CallbackFieldStore -----------------------------------------------------------------------------

struct PyCallbackFieldStore {
  // Owned references to the two callables. `make` does not check that they can be called; an
  // unsuitable object fails with a TypeError at the first `save` or `load`.
  nb::object save_fn;
  nb::object load_fn;
};

namespace field_store {
PyCallbackFieldStore make(nb::object save_fn, nb::object load_fn) { return {std::move(save_fn), std::move(load_fn)}; }
void save(const PyCallbackFieldStore& self, std::string key, nb::object value, nb::object) {
  // The explicit size keeps a key with an embedded NUL whole.
  nb::str text(key.data(), key.size());
  nb::object fn = self.save_fn;  // kept alive through the call whatever the callable does
  if (PyObject_CallFunctionObjArgs(fn.ptr(), text.ptr(), value.ptr(), nullptr) == nullptr) throw nb::python_error();
}
// Calls `load_fn` with the key alone and returns its result unchanged, None included. An exception
// from the callable reaches the caller as it was raised.
nb::object load(const PyCallbackFieldStore& self, std::string key, nb::object) {
  nb::str text(key.data(), key.size());
  // A second reference, for the same reason as in `save`.
  nb::object fn = self.load_fn;
  PyObject* out = PyObject_CallOneArg(fn.ptr(), text.ptr());
  if (out == nullptr) throw nb::python_error();
  return nb::steal(out);
}
std::string repr(const PyCallbackFieldStore&) { return "CallbackFieldStore(save_fn=..., load_fn=...)"; }
}  // namespace field_store

}  // namespace

template <>
struct PyClass<PyStateValue> {
  static constexpr const char* name = "StateValue";
  static constexpr const char* doc =
      "Tagged union mirroring [`StateValue`].\n\n"
      "Exposes a ``kind`` discriminator (\"json\", \"bytes\", \"native\") plus accessor methods for each\n"
      "variant. Instances are constructed through the static factories ``StateValue.json(value)``,\n"
      "``StateValue.bytes(data)`` and ``StateValue.native(data)``.";
  static void declare(nb::class_<PyStateValue>& cls) {
    // In these docstrings the text before the `--` line is the form from which CPython reads a
    // signature; keep it in step with the `nb::arg` names.
    bind::static_method<&state_value::json>(cls, "json", nb::arg("value"),
                                            "json(value)\n--\n\nBuild a JSON-typed `StateValue` from any "
                                            "JSON-compatible Python value.");
    bind::static_method<&state_value::bytes>(cls, "bytes", nb::arg("data"),
                                             "bytes(data)\n--\n\nBuild a `Bytes`-typed `StateValue` from a `bytes` "
                                             "payload.");
    bind::static_method<&state_value::native>(cls, "native", nb::arg("data"),
                                              "native(data)\n--\n\nBuild a `Native`-typed `StateValue` from a "
                                              "binding-serialized `bytes` payload (Python pickle, etc.).");
    bind::static_method<&state_value::from_dict>(cls, "from_dict", nb::arg("value"),
                                                 "from_dict(value)\n--\n\nBuild a `StateValue` from its dict form; "
                                                 "the inverse of `to_dict`.");
    bind::getter<&state_value::kind>(cls, "kind", "The discriminator: \"json\", \"bytes\" or \"native\".");
    bind::method<&state_value::is_json>(cls, "is_json", "is_json($self)");
    bind::method<&state_value::is_bytes>(cls, "is_bytes", "is_bytes($self)");
    bind::method<&state_value::is_native>(cls, "is_native", "is_native($self)");
    bind::method<&state_value::as_json>(cls, "as_json", "as_json($self)");
    bind::method<&state_value::as_bytes>(cls, "as_bytes", "as_bytes($self)");
    bind::method<&state_value::as_native>(cls, "as_native", "as_native($self)");
    bind::method<&state_value::to_dict>(cls, "to_dict", "to_dict($self)");
    bind::method<&state_value::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyBytesWrapper> {
  static constexpr const char* name = "BytesWrapper";
  static constexpr const char* doc =
      "BytesWrapper(data)\n--\n\n"
      "A wrapper around a ``bytes`` payload: a typed container, so that callers can tell\n"
      "\"JSON-encoded bytes\" from \"raw bytes\" at class level.";
  static void declare(nb::class_<PyBytesWrapper>& cls) {
    bind::constructor<&bytes_wrapper::make>(cls, nb::arg("data"));
    bind::getter<&bytes_wrapper::data>(cls, "data", "Return the wrapped payload as `bytes`.");
    // The same function as the `data` property, so `bytes(wrapper)` and `wrapper.data` give equal
    // results.
    bind::method<&bytes_wrapper::data>(cls, "__bytes__");
    bind::method<&bytes_wrapper::len>(cls, "__len__");
    bind::method<&bytes_wrapper::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyCallbackFieldStore> {
  static constexpr const char* name = "CallbackFieldStore";
  static constexpr const char* doc =
      "CallbackFieldStore(save_fn, load_fn)\n--\n\n"
      "A convenience implementation of the ``FieldStore`` structural protocol that delegates to plain\n"
      "Python callables. Use it as a value in ``VornexState.Meta.store_by`` to send a specific field to\n"
      "custom storage (an object store, a database, a key-value server) without subclassing anything.";
  static void declare(nb::class_<PyCallbackFieldStore>& cls) {
    bind::constructor<&field_store::make>(cls, nb::arg("save_fn"), nb::arg("load_fn"));
    bind::method<&field_store::save>(cls, "save", nb::arg("key"), nb::arg("value"), nb::arg("_ctx"),
                                     "save($self, key, value, _ctx)\n--\n\nPersist `value` under `key` by invoking "
                                     "`save_fn`.\n\nThe context argument is accepted but not passed on, so user "
                                     "callbacks get the simpler (key, value) signature; code that needs the context "
                                     "should implement the protocol with a class of its own.");
    bind::method<&field_store::load>(cls, "load", nb::arg("key"), nb::arg("_ctx"),
                                     "load($self, key, _ctx)\n--\n\nLoad and return the value stored under `key` by "
                                     "invoking `load_fn`.\n\nThe context argument is accepted but not passed on; code "
                                     "that needs it should implement the protocol with a class of its own.");
    bind::method<&field_store::repr>(cls, "__repr__");
  }
};

// The caller vouches for the markers: pass true only for JSON whose markers this module wrote,
// since `as_json` and `to_dict` will then unpickle them.
nb::object new_state_value(core::StateValue value, bool trusted) {
  return new_class_object(PyStateValue{std::move(value), trusted});
}

// Hands over the engine value without its `trusted` flag, so code that wraps the result again
// through `new_state_value` has to decide on trust anew.
core::StateValue state_value_of(nb::handle obj) { return downcast_class<PyStateValue>(obj).value; }

namespace {

// The variable exists so that the registration runs during static initialisation. Only the
// addresses of the getters are passed, so no Python class is asked for at that point.
const bool registered = register_additions({
    {"CallbackFieldStore", &class_getter<PyCallbackFieldStore>},
    {"BytesWrapper", &class_getter<PyBytesWrapper>},
    {"StateValue", &class_getter<PyStateValue>},
});

}  // namespace

}  // namespace vornex::py
