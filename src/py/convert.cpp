// The conversions between Python values and JSON values.
#include "py/convert.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "core/markers.h"
#include "py/lazy_import.h"
#include "py/session_refs.h"

namespace vornex::py {
namespace {

using core::kPickledMarkerKey;
using core::kSessionRefMarkerKey;

/// "{name}: " before a message of the outbound form, nothing for the others.
std::string named(std::string_view name, std::string_view message) {
  if (name.empty()) return std::string(message);
  return fmt::format("{}: {}", name, message);
}

[[noreturn]] void raise_too_deep(std::string_view name) {
  raise_py(
      PyExc_ValueError,
      named(name, fmt::format(
                      "value nested more than {} levels deep (or a container that contains itself) "
                      "cannot be converted to JSON",
                      kMaxJsonNesting)));
}

[[noreturn]] void raise_too_deep_for_python() {
  raise_py(PyExc_ValueError,
           fmt::format("JSON value nested more than {} levels deep cannot be converted to Python",
                       kMaxJsonNesting));
}

/// The type's `__name__` as text, or "<unknown>".
std::string type_name_or_unknown(nb::handle obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__");
  if (name != nullptr) {
    PyObject* text = PyObject_Str(name);
    Py_DECREF(name);
    if (text != nullptr) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
      if (utf8 != nullptr) {
        std::string out(utf8, static_cast<size_t>(size));
        Py_DECREF(text);
        return out;
      }
      Py_DECREF(text);
    }
  }
  PyErr_Clear();
  return "<unknown>";
}

/// The dict's items through the base dict iteration, which reports a dict that changes
/// while it is walked.
nb::object dict_items_iterator(nb::handle dict) {
  static PyObject* items = nullptr;
  if (items == nullptr) {
    items = PyDict_GetItemString(PyDict_Type.tp_dict, "items");  // borrowed, lives forever
    if (items == nullptr) fatal("dict.items is missing");
  }
  nb::object view = nb::steal(PyObject_CallOneArg(items, dict.ptr()));
  if (!view.is_valid()) throw nb::python_error();
  nb::object iterator = nb::steal(PyObject_GetIter(view.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  return iterator;
}

std::string str_of_key(nb::handle key) {
  nb::object text = nb::steal(PyObject_Str(key.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}

/// A dict whose only key names a marker: it would read back as something else.
bool is_marker_shaped(nb::handle dict) {
  if (PyDict_Size(dict.ptr()) != 1) return false;
  for (const char* key : {kSessionRefMarkerKey, kPickledMarkerKey}) {
    PyObject* found = PyDict_GetItemString(dict.ptr(), key);  // borrowed; str keys only match
    if (found != nullptr) return true;
  }
  PyErr_Clear();
  return false;
}

/// Whether every key of `dict` is exactly a str.
bool has_only_str_keys(nb::handle dict) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (Py_TYPE(key) != &PyUnicode_Type) return false;
  }
  return true;
}

/// The pickled-value marker of `obj`, or none when pickling raises (the error is discarded).
std::optional<json::Value> pickled_marker(nb::handle obj) {
  static LazyImport pickle_dumps("pickle", "dumps");
  PyObject* dumps = pickle_dumps.get();
  if (dumps == nullptr) throw nb::python_error();
  nb::object data = nb::steal(PyObject_CallOneArg(dumps, obj.ptr()));
  if (!data.is_valid() || !PyBytes_Check(data.ptr())) {
    PyErr_Clear();
    return std::nullopt;
  }
  json::Value marker = json::Value::object();
  marker[kPickledMarkerKey] = base::base64_encode(
      {PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))});
  return marker;
}

/// Python values into JSON values. Every form refuses to pass a marker-shaped dict through as
/// JSON, so that a marker in a value can only come from this module. The registry form keeps
/// only what reads back unchanged as JSON: any other value with a JSON-like form (tuples,
/// subclasses, integers beyond 64 bits, NaN, dicts with other keys) is pickled, and only when
/// pickling fails does it fall back to the lossy conversion; objects with no JSON-like form go
/// to the registry. The outbound form is the lossy one without its losses, but for NaN and the
/// infinities, which JSON writes as null: a value that would change otherwise on the way out (keys
/// that merge through `str()`) is refused, and its errors name the parameter the value came in.
class ToJson {
 public:
  enum class Form { Registry, Plain, Outbound };

  explicit ToJson(Form form, std::string_view name = {})
      : with_registry_(form == Form::Registry), outbound_(form == Form::Outbound), name_(name) {}

  json::Value convert(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (o == Py_None) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyBool_Type) return o == Py_True;
    if (with_registry_) {
      if (std::optional<json::Value> exact = faithful(obj, depth)) return std::move(*exact);
      if (has_json_like_form(obj)) {
        if (std::optional<json::Value> marker = pickled_marker(obj)) return std::move(*marker);
      }
    }
    return lossy(obj, depth);
  }

  /// The JSON of exact built-in values that read back equal and of the same type; lists and
  /// str-keyed dicts convert item by item. None for anything else.
  std::optional<json::Value> faithful(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
      if (utf8 != nullptr) return json::Value(std::string(utf8, static_cast<size_t>(size)));
      PyErr_Clear();  // lone surrogates
      return std::nullopt;
    }
    if (type == &PyLong_Type) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow != 0) return std::nullopt;
      if (v == -1 && PyErr_Occurred()) throw nb::python_error();
      if (v >= 0) return json::Value(static_cast<std::uint64_t>(v));
      return json::Value(static_cast<std::int64_t>(v));
    }
    if (type == &PyFloat_Type) {
      double v = PyFloat_AS_DOUBLE(o);
      if (!std::isfinite(v)) return std::nullopt;
      return json::Value(v);
    }
    if (type == &PyList_Type) return container(obj, depth);
    if (type == &PyDict_Type && !is_marker_shaped(obj) && has_only_str_keys(obj)) return container(obj, depth);
    return std::nullopt;
  }

  /// Whether steps 2 to 8 of the lossy conversion would take `obj` (it is not an opaque object).
  static bool has_json_like_form(nb::handle obj) {
    PyObject* o = obj.ptr();
    PyTypeObject* type = Py_TYPE(o);
    if (is_numpy_bool(obj) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) ||
        PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) {
      return true;
    }
    PyNumberMethods* number = type->tp_as_number;
    return number != nullptr && (number->nb_index != nullptr || number->nb_float != nullptr);
  }

  /// The conversion by the first rule that takes the value: numbers rounded, NaN to null,
  /// tuples to arrays, dict keys through `str()`.
  json::Value lossy(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    PyTypeObject* type = Py_TYPE(o);
    // Exact built-in types first: none of them converts by an earlier rule, and trying
    // the integer and float conversions on them would raise and discard an exception.
    if (type == &PyUnicode_Type) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
      if (utf8 != nullptr) return std::string(utf8, static_cast<size_t>(size));
      PyErr_Clear();  // lone surrogates: only the registry can take it
      return other(obj);
    }
    // Keys through `str()` could merge two keys: the registry form keeps such a dict whole.
    if (with_registry_ && PyDict_Check(o) && !has_only_str_keys(obj)) return other(obj);
    if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type) return container(obj, depth);
    if (type == &PyFloat_Type) return finite(PyFloat_AS_DOUBLE(o));
    if (is_numpy_bool(obj)) {
      int truth = PyObject_IsTrue(o);
      if (truth >= 0) return truth == 1;
      PyErr_Clear();
    }
    {
      long value = PyLong_AsLong(o);
      if (!(value == -1 && PyErr_Occurred())) {
        if (value >= 0) return static_cast<std::uint64_t>(value);
        return static_cast<std::int64_t>(value);
      }
      // An integer beyond the signed range: it stays an integer as far as the unsigned range
      // goes, and beyond that it is refused rather than rounded to a float.
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return out_of_signed_range(obj);
      }
      PyErr_Clear();
    }
    {
      double value = type == &PyFloat_Type ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
      if (!(value == -1.0 && PyErr_Occurred())) return finite(value);
      PyErr_Clear();
    }
    if (PyUnicode_Check(o)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
      if (utf8 != nullptr) return std::string(utf8, static_cast<size_t>(size));
      PyErr_Clear();  // lone surrogates: try the later rules
    }
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return container(obj, depth);
    return other(obj);
  }

  /// A float as JSON: NaN and the infinities have no JSON form, so every form writes null.
  static json::Value finite(double value) {
    if (std::isfinite(value)) return value;
    return nullptr;
  }

  /// An integer (or an object with an integer index) that does not fit the signed 64-bit range.
  json::Value out_of_signed_range(nb::handle obj) const {
    nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      if (outbound_)
        raise_py(PyExc_TypeError, named(name_,
                                        "JSON number out of range: an integer must fit the signed "
                                        "or unsigned 64-bit range"));
      raise_py(PyExc_ValueError, "JSON number out of range");
    }
    return json::Value(static_cast<std::uint64_t>(value));
  }

  json::Value container(nb::handle obj, int depth) {
    if (depth >= kMaxJsonNesting) raise_too_deep(name_);
    if (PyDict_Check(obj.ptr())) {
      // Never a marker from user data: the registry keeps such a dict behind its own marker.
      if (is_marker_shaped(obj)) return with_registry_ ? other(obj) : refuse_marker_shaped(obj);
      return dict(obj, depth + 1);
    }
    return sequence(obj, depth + 1);
  }

  [[noreturn]] json::Value refuse_marker_shaped(nb::handle dict) const {
    refuse_marker_key(PyDict_GetItemString(dict.ptr(), kPickledMarkerKey) != nullptr
                          ? kPickledMarkerKey
                          : kSessionRefMarkerKey);
  }

  [[noreturn]] json::Value refuse_marker_key(std::string_view key) const {
    raise_py(PyExc_ValueError,
             named(name_, fmt::format(
                              "a dict whose only key is `{}` cannot be converted to JSON: that key "
                              "is reserved for the values this module marks itself",
                              key)));
  }

  /// A value without a JSON form: a registry marker, or the TypeError.
  json::Value other(nb::handle obj) {
    if (!with_registry_)
      raise_py(PyExc_TypeError,
               named(name_, "not JSON-serializable: " + type_name_or_unknown(obj)));
    return session_ref(obj);
  }

  /// A dict that must stay a JSON object (keyword arguments, field dicts).
  json::Value map(nb::handle d) {
    if (is_marker_shaped(d)) refuse_marker_shaped(d);
    return dict(d, 1);
  }

  json::Value dict(nb::handle d, int depth) {
    json::Value out = json::Value::object();
    nb::object iterator = dict_items_iterator(d);
    while (PyObject* pair = PyIter_Next(iterator.ptr())) {
      nb::object owned = nb::steal(pair);
      std::string key = str_of_key(PyTuple_GET_ITEM(pair, 0));
      // Two keys with one text (1 and "1") would leave only the last value.
      if (outbound_ && out.contains(key)) {
        if (core::is_marker_key(key) && PyDict_Size(d.ptr()) == 2)
          refuse_marker_key(key);  // merged into a marker
        raise_py(PyExc_TypeError,
                 named(name_, fmt::format("not JSON-serializable: a dict with two keys that "
                                          "both become the JSON key \"{}\"",
                                          key)));
      }
      out[std::move(key)] = convert(PyTuple_GET_ITEM(pair, 1), depth);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // Keys that are not str can still turn into a marker's key through `str()`, alone or by
    // merging with another key: the check on the dict's own keys cannot see that.
    if (out.size() == 1) {
      const std::string& only = out.items().begin().key();
      if (core::is_marker_key(only)) refuse_marker_key(only);
    }
    return out;
  }

 private:
  json::Value sequence(nb::handle seq, int depth) {
    json::Value out = json::Value::array();
    bool is_list = PyList_Check(seq.ptr());
    Py_ssize_t first_length = is_list ? PyList_GET_SIZE(seq.ptr()) : PyTuple_GET_SIZE(seq.ptr());
    if (with_registry_) out.get_ref<json::Value::array_t&>().reserve(static_cast<size_t>(first_length));
    for (Py_ssize_t i = 0;; ++i) {
      // A list that shrinks while it is converted ends early; one that grows is read up
      // to its first length.
      Py_ssize_t bound = is_list ? std::min(first_length, PyList_GET_SIZE(seq.ptr())) : first_length;
      if (i >= bound) break;
      nb::object item = nb::borrow(is_list ? PyList_GET_ITEM(seq.ptr(), i) : PyTuple_GET_ITEM(seq.ptr(), i));
      out.push_back(convert(item, depth));
    }
    return out;
  }

  json::Value session_ref(nb::handle obj) {
    std::shared_ptr<SessionRegistryPort> registry = current_session_registry();
    if (!registry) {
      raise_py(PyExc_TypeError,
               "cannot serialize `" + type_name_or_unknown(obj) +
                   "` to JSON outside an active workflow step. Construct the event inside a "
                   "`@step`-decorated function so non-JSON values can be auto-routed to the session "
                   "registry, or convert the value to a JSON-serializable form first.");
    }
    std::expected<RegistryKeyBytes, std::string> key = [&] {
      if (auto serialized = serialize_hook(obj)) {
        EngineWaitScope wait;
        return registry->insert_serializable(PyRef(obj), std::move(serialized->first),
                                             std::move(serialized->second));
      }
      EngineWaitScope wait;
      return registry->insert(PyRef(obj));
    }();
    if (!key) raise_py(PyExc_RuntimeError, key.error());
    json::Value marker = json::Value::object();
    marker[kSessionRefMarkerKey] = key_text(*key);
    return marker;
  }

  /// The bytes `__vornex_serialize__()` returned and the type tag, or none when the object
  /// has no such method or it failed (its error is discarded).
  static std::optional<std::pair<std::vector<std::uint8_t>, std::string>> serialize_hook(nb::handle obj) {
    if (PyObject_HasAttrString(obj.ptr(), "__vornex_serialize__") != 1) {
      PyErr_Clear();
      return std::nullopt;
    }
    nb::object result = nb::steal(PyObject_CallMethod(obj.ptr(), "__vornex_serialize__", nullptr));
    if (!result.is_valid() || !PyBytes_Check(result.ptr())) {
      PyErr_Clear();
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(result.ptr()));
    std::vector<std::uint8_t> bytes(data, data + PyBytes_GET_SIZE(result.ptr()));
    nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    nb::object module = nb::steal(PyObject_GetAttrString(cls.ptr(), "__module__"));
    nb::object qualname = nb::steal(PyObject_GetAttrString(cls.ptr(), "__qualname__"));
    if (!module.is_valid() || !qualname.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    try {
      return std::pair{std::move(bytes), str_of_key(module) + "." + str_of_key(qualname)};
    } catch (nb::python_error&) {
      return std::nullopt;
    }
  }

  bool with_registry_;
  bool outbound_;
  std::string_view name_;
};

class ToPython {
 public:
  explicit ToPython(Markers markers) : markers_(markers) {}

  nb::object convert(const json::Value& value, int depth) {
    using T = json::Value::value_t;
    switch (value.type()) {
      case T::null:
      case T::discarded:
        return nb::none();
      case T::boolean:
        return nb::bool_(value.get<bool>());
      case T::string: {
        const auto& s = value.get_ref<const std::string&>();
        return nb::str(s.data(), s.size());
      }
      case T::number_unsigned:
        return nb::steal(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
      case T::number_integer:
        return nb::steal(PyLong_FromLongLong(value.get<std::int64_t>()));
      case T::number_float:
        return nb::steal(PyFloat_FromDouble(value.get<double>()));
      case T::array: {
        if (depth >= kMaxJsonNesting) raise_too_deep_for_python();
        return vec_of(value, depth + 1);
      }
      case T::object:
      case T::binary:
        break;
    }
    if (value.is_binary()) {
      const auto& bin = value.get_binary();
      return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bin.data()),
                                                 static_cast<Py_ssize_t>(bin.size())));
    }
    if (depth >= kMaxJsonNesting) raise_too_deep_for_python();
    if ((markers_ == Markers::Trusted || markers_ == Markers::Live) && value.size() == 1) {
      if (auto marker = this->marker(value)) return std::move(*marker);
    }
    nb::object dict = nb::steal(PyDict_New());
    if (!dict.is_valid()) fatal("could not allocate a dict");
    for (const auto& [key, member] : value.items()) {
      nb::object converted = convert(member, depth + 1);
      nb::str text(key.data(), key.size());
      if (PyDict_SetItem(dict.ptr(), text.ptr(), converted.ptr()) < 0) throw nb::python_error();
    }
    return dict;
  }

 private:
  nb::object vec_of(const json::Value& array, int depth) {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
    if (!list.is_valid()) fatal("could not allocate a list");
    Py_ssize_t i = 0;
    for (const auto& item : array) {
      PyList_SET_ITEM(list.ptr(), i++, convert(item, depth).release().ptr());
    }
    return list;
  }

  std::optional<nb::object> marker(const json::Value& object) {
    if (const std::string* ref = core::marker_text(object, kSessionRefMarkerKey))
      return resolve(*ref);
    const std::string* pickled = core::marker_text(object, kPickledMarkerKey);
    if (markers_ == Markers::Trusted && pickled != nullptr) {
      if (auto bytes = base::base64_decode(*pickled)) {
        static LazyImport pickle_loads("pickle", "loads");
        PyObject* loads = pickle_loads.get();
        if (loads == nullptr) throw nb::python_error();
        nb::object data = nb::steal(PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size())));
        if (!data.is_valid()) throw nb::python_error();
        nb::object restored = nb::steal(PyObject_CallOneArg(loads, data.ptr()));
        if (!restored.is_valid()) throw nb::python_error();
        return restored;
      }
    }
    return std::nullopt;
  }

  static nb::object resolve(const std::string& text) {
    std::expected<RegistryKeyBytes, std::string> key = parse_key_text(text);
    if (!key) raise_py(PyExc_RuntimeError, fmt::format("malformed session ref uuid `{}`: {}", text, key.error()));
    std::shared_ptr<SessionRegistryPort> registry = current_session_registry();
    if (!registry) {
      raise_py(PyExc_RuntimeError,
               fmt::format("session ref `{}` cannot be resolved: no registry is installed (this value can "
                           "only be read from inside an active workflow step or the workflow handler that "
                           "produced it)",
                           text));
    }
    SessionRegistryPort::Entry entry;
    {
      EngineWaitScope wait;
      entry = registry->get(*key);
    }
    if (entry.found == SessionRegistryPort::Found::Python) return entry.object.object();
    if (entry.found == SessionRegistryPort::Found::Foreign) {
      std::optional<PyRef> serializable;
      {
        EngineWaitScope wait;
        serializable = registry->get_serializable(*key);
      }
      if (serializable) return serializable->object();
      raise_py(PyExc_RuntimeError,
               fmt::format("session ref `{}` has unexpected runtime type (expected Python object or "
                           "serializable session ref, got cross-runtime entry)",
                           text));
    }
    std::optional<std::string> node;
    {
      EngineWaitScope wait;
      node = registry->get_remote_node(*key);
    }
    if (node) {
      raise_py(PyExc_RuntimeError,
               fmt::format("session ref `{0}` is a remote ref on peer `{1}` — call "
                           "peer_client.deref_session_ref('{0}') to fetch the value, or use "
                           "Workflow.run_remote() which handles this automatically",
                           text, *node));
    }
    raise_py(PyExc_RuntimeError,
             fmt::format("session ref `{}` no longer available (the workflow may have been resumed in a "
                         "different process, or the registry was cleared)",
                         text));
  }

  Markers markers_;
};

}  // namespace

json::Value py_to_json(nb::handle obj) {
  return ToJson(ToJson::Form::Registry).convert(obj, 0);
}
json::Value py_to_json_plain(nb::handle obj) {
  return ToJson(ToJson::Form::Plain).convert(obj, 0);
}
json::Value py_to_json_outbound(nb::handle obj, std::string_view name) {
  return ToJson(ToJson::Form::Outbound, name).convert(obj, 0);
}
json::Value py_dict_to_json_map(nb::handle dict) {
  return ToJson(ToJson::Form::Registry).map(dict);
}
json::Value py_dict_to_json_map_plain(nb::handle dict) {
  return ToJson(ToJson::Form::Plain).map(dict);
}
json::Value py_dict_to_json_map_outbound(nb::handle dict, std::string_view name) {
  return ToJson(ToJson::Form::Outbound, name).map(dict);
}

nb::object json_to_py(const json::Value& value, Markers markers) { return ToPython(markers).convert(value, 0); }

}  // namespace vornex::py
