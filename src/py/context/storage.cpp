// The storage tiers of the Python context: typed state objects field by field, raw bytes, JSON
// only where it reads back unchanged, pickles, and live objects as the last resort.
#include "py/context/storage.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "core/markers.h"
#include "py/additions.h"
#include "py/bridge.h"
#include "py/context/class_lookup.h"
#include "py/context/context.h"
#include "py/convert.h"
#include "py/engine_registry.h"
#include "py/gil_once.h"
#include "py/lazy_import.h"

namespace vornex::py::storage {
namespace {

constexpr std::string_view kMetaSuffix = ".__vornex_meta__";
// A snapshot's JSON text wraps each state value in three levels (the document, "context_state" and
// the kind): deeper values are pickled, so that every snapshot of the state can be written and read
// back.
constexpr int kMaxStateJsonNesting = kMaxJsonNesting - 3;

std::string meta_key(const std::string& key) { return key + std::string(kMetaSuffix); }

/// Keys ending in the meta suffix hold the records that name classes: a caller may not write one.
void check_user_key(const std::string& key) {
  if (key.size() >= kMetaSuffix.size() && key.compare(key.size() - kMetaSuffix.size(), kMetaSuffix.size(), kMetaSuffix) == 0) {
    raise_py(PyExc_ValueError, fmt::format("state key `{}` ends in `{}`, which is reserved for the records of typed "
                                           "state objects",
                                           key, kMetaSuffix));
  }
}

nb::object checked(PyObject* result) {
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

/// One engine write: `entry` under `key`, the key's entries in the other tiers removed.
void replace(const core::Context& context, std::string key, core::Context::Entry entry) {
  std::vector<std::string> erase{meta_key(key)};
  core::Context handle = context;
  block_on_runtime(handle.replace(std::move(key), std::move(entry), std::move(erase)));
}

// --- faithful JSON ------------------------------------------------------------------------

/// The JSON form of `obj` when reading it back gives an equal object of the same types:
/// exact None, bool, int within 64 signed bits, finite float, str, list and dict with str keys.
/// Anything else (tuples, subclasses, NaN, huge ints, non-str keys, marker-shaped dicts, deep
/// nesting) gives none, and the value is pickled instead.
std::optional<json::Value> faithful_json(nb::handle obj, int depth) {
  PyObject* o = obj.ptr();
  PyTypeObject* t = Py_TYPE(o);
  if (o == Py_None) return json::Value(nullptr);
  if (t == &PyBool_Type) return json::Value(o == Py_True);
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return json::Value(static_cast<std::int64_t>(v));
  }
  if (t == &PyFloat_Type) {
    double v = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(v)) return std::nullopt;
    return json::Value(v);
  }
  if (t == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) {  // lone surrogates have no UTF-8 form
      PyErr_Clear();
      return std::nullopt;
    }
    return json::Value(std::string(text, static_cast<std::size_t>(size)));
  }
  if (depth >= kMaxStateJsonNesting) return std::nullopt;
  if (t == &PyList_Type) {
    json::Value out = json::Value::array();
    // The list may change while items convert (a __del__ somewhere); index with bounds checks.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
      auto converted = faithful_json(item, depth + 1);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (t == &PyDict_Type) {
    json::Value out = json::Value::object();
    nb::object items = checked(PyDict_Items(o));
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* k = PyTuple_GET_ITEM(pair, 0);
      if (Py_TYPE(k) != &PyUnicode_Type) return std::nullopt;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(k, &size);
      if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      std::string name(text, static_cast<std::size_t>(size));
      // A marker-shaped dict would read back as something else: it is pickled.
      if (n == 1 && core::is_marker_key(name)) return std::nullopt;
      auto converted = faithful_json(PyTuple_GET_ITEM(pair, 1), depth + 1);
      if (!converted) return std::nullopt;
      out[std::move(name)] = std::move(*converted);
    }
    return out;
  }
  return std::nullopt;
}

// --- pickle -----------------------------------------------------------------------------

nb::handle pickle_module() {
  static LazyImport pickle("pickle");
  PyObject* module = pickle.get();
  if (module == nullptr) throw nb::python_error();
  return module;
}

/// The pickle of `value`, or none when pickling raises.
std::optional<core::Bytes> try_pickle(nb::handle value) {
  nb::handle pickle = pickle_module();
  // One-argument call: a tuple value must not be spread into arguments.
  nb::object name = nb::steal(PyUnicode_FromString("dumps"));
  nb::object data = nb::steal(PyObject_CallMethodOneArg(pickle.ptr(), name.ptr(), value.ptr()));
  if (!data.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return extract_bytes(data);
}

nb::object unpickle(const core::Bytes& data) {
  nb::object bytes = checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
  nb::object name = checked(PyUnicode_FromString("loads"));
  return checked(PyObject_CallMethodOneArg(pickle_module().ptr(), name.ptr(), bytes.ptr()));
}

// --- typed state objects --------------------------------------------------------------------

/// The typed objects being stored on this thread, outermost first: a field that leads back to
/// one of them would recurse without end.
thread_local std::vector<PyObject*> storing_now;

struct StoringGuard {
  explicit StoringGuard(PyObject* obj) { storing_now.push_back(obj); }
  ~StoringGuard() { storing_now.pop_back(); }
  StoringGuard(const StoringGuard&) = delete;
  StoringGuard& operator=(const StoringGuard&) = delete;
};

/// `T.Meta.<name>` or an invalid handle, never raising.
nb::object meta_option(nb::handle type, const char* name) {
  nb::object meta = nb::steal(PyObject_GetAttrString(type.ptr(), "Meta"));
  if (!meta.is_valid()) {
    PyErr_Clear();
    return {};
  }
  nb::object value = nb::steal(PyObject_GetAttrString(meta.ptr(), name));
  if (!value.is_valid()) PyErr_Clear();
  return value;
}

/// The field store named for `name` in a `store_by` dict, or an invalid handle.
nb::object field_store(nb::handle store_by, nb::handle name) {
  if (!store_by.is_valid()) return {};
  PyObject* store = PyDict_GetItemWithError(store_by.ptr(), name.ptr());
  if (store == nullptr) {
    PyErr_Clear();
    return {};
  }
  return nb::borrow(store);
}

nb::object dict_store_by(nb::handle type) {
  nb::object store_by = meta_option(type, "store_by");
  if (store_by.is_valid() && PyDict_Check(store_by.ptr())) return store_by;
  return {};
}

/// The UTF-8 text of a str.
std::string text_of(nb::handle str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (text == nullptr) throw nb::python_error();
  return std::string(text, static_cast<std::size_t>(size));
}

std::string str_attr(nb::handle obj, const char* name) {
  nb::object value = checked(PyObject_GetAttrString(obj.ptr(), name));
  if (!PyUnicode_Check(value.ptr())) raise_py(PyExc_TypeError, fmt::format("{} of a state class must be a str", name));
  return text_of(value);
}

[[noreturn]] void raise_state_too_deep(const std::string& key) {
  raise_py(PyExc_ValueError, fmt::format("state object under `{}` is nested more than {} levels deep", key,
                                         kMaxJsonNesting));
}

/// Whether typed state objects nest deeper than JSON values may below `obj`, counted before anything is
/// written so that a refused object leaves no fields behind. Objects already on the path are left to the
/// self-containment check; fields kept by a field store are the store's own.
bool state_nests_too_deep(nb::handle obj, PyObject* state_type) {
  struct Frame {
    nb::object items;  // the (name, value) pairs of one object's __dict__
    nb::object store_by;
    Py_ssize_t next = 0;
    PyObject* self;
  };
  std::vector<Frame> path;
  auto push = [&](nb::handle o) {
    nb::object dict = nb::steal(PyObject_GetAttrString(o.ptr(), "__dict__"));
    if (!dict.is_valid() || !PyDict_Check(dict.ptr())) {
      PyErr_Clear();
      return;
    }
    nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
    path.push_back(Frame{checked(PyDict_Items(dict.ptr())), dict_store_by(type), 0, o.ptr()});
  };
  push(obj);
  while (!path.empty()) {
    // The outermost object is stored at depth 0, as `storing_now` counts.
    if (storing_now.size() + path.size() > static_cast<std::size_t>(kMaxJsonNesting)) return true;
    Frame& top = path.back();
    if (top.next >= PyList_GET_SIZE(top.items.ptr())) {
      path.pop_back();
      continue;
    }
    PyObject* pair = PyList_GET_ITEM(top.items.ptr(), top.next++);
    nb::handle name = PyTuple_GET_ITEM(pair, 0);
    nb::handle value = PyTuple_GET_ITEM(pair, 1);
    if (field_store(top.store_by, name).is_valid()) continue;
    int is_state = PyObject_IsInstance(value.ptr(), state_type);
    if (is_state < 0) throw nb::python_error();
    if (is_state == 0) continue;
    bool on_path = false;
    for (const Frame& frame : path) on_path = on_path || frame.self == value.ptr();
    for (PyObject* outer : storing_now) on_path = on_path || outer == value.ptr();
    if (!on_path) push(value);
  }
  return false;
}

void store_state_object(const core::Context& context, const std::string& key, nb::handle obj) {
  if (storing_now.empty()) {
    PyObject* state = vornex_state_type();
    if (state == nullptr) throw nb::python_error();
    if (state_nests_too_deep(obj, state)) raise_state_too_deep(key);
  }
  for (PyObject* outer : storing_now) {
    if (outer == obj.ptr()) {
      raise_py(PyExc_ValueError,
               fmt::format("state object stored under `{}` contains itself; a VornexState cannot hold a "
                           "reference back to itself or to an enclosing state object",
                           key));
    }
  }
  StoringGuard guard(obj.ptr());
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));

  json::Value transient = json::Value::array();
  nb::object names = meta_option(type, "transient");
  if (names.is_valid() && (PySet_Check(names.ptr()) || PyFrozenSet_Check(names.ptr()))) {
    json::Value collected = json::Value::array();
    bool all_str = true;
    for (nb::handle item : names) {
      if (!PyUnicode_Check(item.ptr())) {
        all_str = false;
        break;
      }
      collected.push_back(text_of(item));
    }
    if (all_str) transient = std::move(collected);
  }
  nb::object store_by = dict_store_by(type);

  nb::object dict = checked(PyObject_GetAttrString(obj.ptr(), "__dict__"));
  if (!PyDict_Check(dict.ptr())) raise_py(PyExc_TypeError, "__dict__ of a state object must be a dict");
  // A snapshot of the items: field stores and nested stores run Python code that may change the dict.
  nb::object items = checked(PyDict_Items(dict.ptr()));
  json::Value fields = json::Value::array();
  for (nb::handle pair : items) {
    nb::handle name = PyTuple_GET_ITEM(pair.ptr(), 0);
    nb::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
    if (!PyUnicode_Check(name.ptr())) raise_py(PyExc_TypeError, "field names of a state object must be str");
    std::string field = text_of(name);
    fields.push_back(field);
    std::string field_key = key + "." + field;
    if (nb::object store = field_store(store_by, name); store.is_valid()) {
      nb::object ctx = new_context(context);
      checked(PyObject_CallMethod(store.ptr(), "save", "sOO", field_key.c_str(), value.ptr(), ctx.ptr()));
      continue;
    }
    store_value(context, field_key, value);
  }
  json::Value meta = json::Value::object();
  meta["class_module"] = str_attr(type, "__module__");
  meta["class_name"] = str_attr(type, "__qualname__");
  meta["fields"] = std::move(fields);
  meta["transient"] = std::move(transient);
  // The record and the removal of the key's other entries in one locked section.
  core::Context handle = context;
  block_on_runtime(handle.replace(meta_key(key), core::StateValue::of_json(std::move(meta)), {key}));
}

/// The class a meta record names, refused unless it subclasses VornexState: a stored record
/// can name any module and attribute, and only state classes may be instantiated from it.
nb::object resolve_state_class(const std::string& module_name, const std::string& class_name) {
  // Only among modules the program imported: a record must not make the process import one.
  std::expected<nb::object, std::string> found = find_loaded_attribute(module_name, class_name);
  if (!found) {
    raise_py(PyExc_ValueError, fmt::format("stored state names `{}.{}`, which cannot be rebuilt: {}", module_name,
                                           class_name, found.error()));
  }
  nb::object current = std::move(*found);
  PyObject* base = vornex_state_type();
  if (base == nullptr) throw nb::python_error();
  if (!PyType_Check(current.ptr()) || PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(current.ptr()),
                                                        reinterpret_cast<PyTypeObject*>(base)) == 0) {
    raise_py(PyExc_ValueError, fmt::format("stored state names `{}.{}`, which is not a VornexState subclass; "
                                           "refusing to rebuild it",
                                           module_name, class_name));
  }
  return current;
}

/// How many typed state objects are being rebuilt on this thread, outermost first.
thread_local int restoring_depth = 0;

nb::object restore_state_object(const core::Context& context, const std::string& key, const json::Value& meta) {
  // Records a snapshot holds may nest without end: rebuild no deeper than a store would have written.
  if (restoring_depth >= kMaxJsonNesting) raise_state_too_deep(key);
  ++restoring_depth;
  struct Leave {
    ~Leave() { --restoring_depth; }
  } leave;
  auto text_member = [&](const char* name) -> const std::string* {
    if (!meta.is_object()) return nullptr;
    auto it = meta.find(name);
    if (it == meta.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* module_name = text_member("class_module");
  if (module_name == nullptr) raise_py(PyExc_ValueError, "missing class_module");
  const std::string* class_name = text_member("class_name");
  if (class_name == nullptr) raise_py(PyExc_ValueError, "missing class_name");
  auto fields = meta.find("fields");
  if (fields == meta.end() || !fields->is_array()) raise_py(PyExc_ValueError, "missing fields");

  nb::object cls = resolve_state_class(*module_name, *class_name);
  nb::object instance = checked(PyObject_CallMethod(cls.ptr(), "__new__", "O", cls.ptr()));
  nb::object store_by = dict_store_by(cls);
  for (const json::Value& field : *fields) {
    if (!field.is_string()) raise_py(PyExc_ValueError, "bad field name");
    const std::string& name = field.get_ref<const std::string&>();
    std::string field_key = key + "." + name;
    nb::object py_name = checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    nb::object value;
    if (nb::object store = field_store(store_by, py_name); store.is_valid()) {
      nb::object ctx = new_context(context);
      value = checked(PyObject_CallMethod(store.ptr(), "load", "sO", field_key.c_str(), ctx.ptr()));
    } else {
      value = load_value(context, field_key);
    }
    if (PyObject_SetAttr(instance.ptr(), py_name.ptr(), value.ptr()) < 0) throw nb::python_error();
  }
  nb::object restore = nb::steal(PyObject_GetAttrString(instance.ptr(), "restore"));
  if (!restore.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
  } else {
    checked(PyObject_CallNoArgs(restore.ptr()));
  }
  return instance;
}

// --- VornexState -----------------------------------------------------------------------

PyObject* state_new(PyObject*, PyObject* args, PyObject*) {
  // args: (cls, *positional); the keywords belong to the subclass's initialiser.
  Py_ssize_t given = PyTuple_GET_SIZE(args) - 1;
  if (given < 0) {
    PyErr_SetString(PyExc_TypeError, "VornexState.__new__(): not enough arguments");
    return nullptr;
  }
  if (given > 0) {
    PyErr_Format(PyExc_TypeError, "VornexState.__new__() takes 0 positional arguments but %zd %s given", given,
                 given == 1 ? "was" : "were");
    return nullptr;
  }
  PyObject* cls = PyTuple_GET_ITEM(args, 0);
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "VornexState.__new__(X): X is not a type object");
    return nullptr;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  return type->tp_alloc(type, 0);
}

PyObject* state_init(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef kStateNew{"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(state_new)),
                      METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kStateInit{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(state_init)),
                       METH_VARARGS | METH_KEYWORDS, nullptr};

constexpr const char* kStateDoc =
    "VornexState(**_kwargs)\n--\n\n"
    "Base class for typed workflow state objects.\n\n"
    "Subclass it with the standard ``@dataclass`` decorator to get typed, per-field context\n"
    "storage: ``ctx.set(key, obj)`` stores every field under its own key and ``ctx.get(key)``\n"
    "rebuilds the object. Fields named in ``Meta.transient`` are recorded as transient; a\n"
    "``restore()`` method, when defined, runs after every field is set, to recreate what\n"
    "cannot be stored.\n\n"
    "Example::\n\n"
    "    @dataclass\n"
    "    class Job(VornexState):\n"
    "        input_path: str = \"\"\n"
    "        conn: sqlite3.Connection | None = None\n\n"
    "        class Meta:\n"
    "            transient = {\"conn\"}\n"
    "            store_by = {}\n\n"
    "        def restore(self):\n"
    "            if self.input_path:\n"
    "                self.conn = sqlite3.connect(self.input_path)\n";

GilOnce state_once;
PyObject* state_type = nullptr;

}  // namespace

PyObject* vornex_state_type() {
  if (state_once.done()) return state_type;
  bool ok = state_once.run([] {
    // A plain heap class made by `type(...)`: subclassable, with an attribute dictionary, and
    // picklable by reference as vornex.VornexState.
    nb::object new_fn = nb::steal(PyCFunction_New(&kStateNew, nullptr));
    nb::object init_fn = nb::steal(PyCFunction_New(&kStateInit, nullptr));
    if (!new_fn.is_valid() || !init_fn.is_valid()) return false;
    nb::object new_static = nb::steal(PyStaticMethod_New(new_fn.ptr()));
    nb::object init_method = nb::steal(PyInstanceMethod_New(init_fn.ptr()));
    if (!new_static.is_valid() || !init_method.is_valid()) return false;
    nb::object ns = nb::steal(PyDict_New());
    if (!ns.is_valid()) return false;
    nb::object doc = nb::steal(PyUnicode_FromString(kStateDoc));
    nb::object module = nb::steal(PyUnicode_FromString("vornex"));
    if (PyDict_SetItemString(ns.ptr(), "__new__", new_static.ptr()) < 0 ||
        PyDict_SetItemString(ns.ptr(), "__init__", init_method.ptr()) < 0 ||
        PyDict_SetItemString(ns.ptr(), "__doc__", doc.ptr()) < 0 ||
        PyDict_SetItemString(ns.ptr(), "__module__", module.ptr()) < 0) {
      return false;
    }
    PyObject* made = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "VornexState",
                                           reinterpret_cast<PyObject*>(&PyBaseObject_Type), ns.ptr());
    if (made == nullptr) return false;
    // The class keeps the text signature (`__text_signature__`, read by `inspect.signature`);
    // its `__doc__` is the docstring after it.
    nb::object text = nb::steal(PyUnicode_FromString(std::strstr(kStateDoc, "\n--\n\n") + 5));
    if (!text.is_valid() || PyObject_SetAttrString(made, "__doc__", text.ptr()) < 0) {
      Py_DECREF(made);
      return false;
    }
    state_type = made;  // kept for the process
    return true;
  });
  return ok ? state_type : nullptr;
}

// --- the tiers ---------------------------------------------------------------------------

void store_value(const core::Context& context, const std::string& key, nb::handle value) {
  check_user_key(key);
  PyObject* state = vornex_state_type();
  if (state == nullptr) throw nb::python_error();
  int is_state = PyObject_IsInstance(value.ptr(), state);
  if (is_state < 0) throw nb::python_error();
  if (is_state == 1) return store_state_object(context, key, value);
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    return replace(context, key, core::StateValue::of_bytes(extract_bytes(value)));
  }
  if (auto json = faithful_json(value, 0)) return replace(context, key, core::StateValue::of_json(std::move(*json)));
  if (auto pickled = try_pickle(value)) return replace(context, key, core::StateValue::of_native(std::move(*pickled)));
  store_object(context, key, value);
}

void store_bytes(const core::Context& context, const std::string& key, core::Bytes data) {
  check_user_key(key);
  replace(context, key, core::StateValue::of_bytes(std::move(data)));
}

void store_object(const core::Context& context, const std::string& key, nb::handle value) {
  replace(context, key, std::shared_ptr<core::LiveObject>(std::make_shared<PyLiveObject>(PyRef(value))));
}

nb::object load_object(const core::Context& context, const std::string& key) {
  std::shared_ptr<PyLiveObject> live = block_on_runtime(context.get_object<PyLiveObject>(key));
  if (!live) return {};
  return live->object().object();
}

nb::object load_value(const core::Context& context, const std::string& key) {
  std::optional<core::StateValue> meta = block_on_runtime(context.get(meta_key(key)));
  if (meta && meta->kind == core::StateValue::Kind::Json) return restore_state_object(context, key, meta->json);
  if (std::optional<core::StateValue> value = block_on_runtime(context.get(key))) {
    switch (value->kind) {
      case core::StateValue::Kind::Json:
        return json_to_py(value->json, Markers::Trusted);
      case core::StateValue::Kind::Bytes:
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value->bytes.data()),
                                                 static_cast<Py_ssize_t>(value->bytes.size())));
      case core::StateValue::Kind::Native:
        return unpickle(value->bytes);
    }
  }
  nb::object live = load_object(context, key);
  return live.is_valid() ? live : nb::none();
}

}  // namespace vornex::py::storage

namespace vornex::py {
namespace {

PyObject* vornex_state_class() { return Py_XNewRef(storage::vornex_state_type()); }

const bool registered = register_additions({{"VornexState", &vornex_state_class}});

}  // namespace
}  // namespace vornex::py
