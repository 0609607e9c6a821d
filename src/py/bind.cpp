// Signature texts of bound functions, kept for the life of the process, and the stub entries
// that the declarations record for the stub writer.
#include "py/bind.h"

#include <nanobind/stl/string.h>

#include <deque>
#include <map>
#include <mutex>

#include "py/arg_errors.h"

namespace vornex::py::bind {

nb::handle function_scope() {
  PyObject* holder = holder_module();
  if (holder == nullptr) throw nb::python_error();
  return holder;
}

namespace {

// Written while classes are declared; read only by `stub_records`, never by the module itself.
std::mutex g_stub_mutex;
std::vector<StubEntry> g_stubs;
std::map<std::string, PyObject* (*)(), std::less<>> g_stub_classes;

const char* kind_name(StubKind kind) {
  switch (kind) {
    case StubKind::Function:
      return "function";
    case StubKind::Method:
      return "method";
    case StubKind::StaticMethod:
      return "staticmethod";
    case StubKind::Constructor:
      return "constructor";
    case StubKind::Getter:
      return "getter";
    case StubKind::Setter:
      return "setter";
  }
  return "?";
}

}  // namespace

std::vector<StubEntry> stub_entries() {
  std::lock_guard lock(g_stub_mutex);
  return g_stubs;
}

nb::object stub_records() {
  nb::dict classes;
  // Creating a type object declares its class, which may name classes not seen before.
  for (;;) {
    std::vector<std::pair<std::string, PyObject* (*)()>> pending;
    {
      std::lock_guard lock(g_stub_mutex);
      for (const auto& [name, make] : g_stub_classes) {
        if (!classes.contains(name.c_str())) pending.emplace_back(name, make);
      }
    }
    if (pending.empty()) break;
    for (const auto& [name, make] : pending) {
      PyObject* type = make();
      if (type == nullptr) throw nb::python_error();
      classes[name.c_str()] = nb::handle(type);
    }
  }
  nb::list entries;
  for (const StubEntry& e : stub_entries()) {
    entries.append(nb::make_tuple(e.owner, e.name, kind_name(e.kind), e.signature));
  }
  nb::dict records;
  records["entries"] = entries;
  records["classes"] = classes;
  return records;
}

namespace {
PyObject* no_deleter(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return nullptr;
}
PyMethodDef no_deleter_def{"no_deleter", &no_deleter, METH_O, nullptr};
}  // namespace

void refuse_delete(nb::handle cls, const char* name) {
  // One function for every property, alive for the process like the classes.
  static PyObject* const deleter = PyCFunction_New(&no_deleter_def, nullptr);
  if (deleter == nullptr) throw nb::python_error();
  PyObject* found = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (found == nullptr) return;
  nb::object with = nb::borrow(found).attr("deleter")(nb::handle(deleter));
  if (PyObject_SetAttrString(cls.ptr(), name, with.ptr()) < 0) throw nb::python_error();
}

namespace detail {

void record_stub(std::string owner, const char* name, StubKind kind, std::string text) {
  std::lock_guard lock(g_stub_mutex);
  g_stubs.push_back(StubEntry{std::move(owner), name, kind, std::move(text)});
}

std::string default_repr(nb::handle value) {
  if (!value.is_valid()) return "...";
  nb::object text = nb::steal(PyObject_Repr(value.ptr()));
  if (!text.is_valid()) {
    PyErr_Clear();
    return "...";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "...";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

const char* keep(std::string text) {
  static std::mutex mutex;
  static std::deque<std::string> texts;
  std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text)).c_str();
}

std::string signature(const char* name, bool is_method, const ParamInfo& info,
                      const std::vector<std::string>& stubs, const std::string& ret) {
  std::string out = "def ";
  out += name;
  out += "(";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (is_method) {
    sep();
    out += "self";
  }
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    if (i == info.kw_only_at) {
      sep();
      out += "*";
    }
    sep();
    out += i < info.names.size() ? info.names[i] : "arg";
    out += ": ";
    out += stubs[i];
    if (i < info.defaults.size() && !info.defaults[i].empty()) {
      out += " = ";
      out += info.defaults[i];
    }
  }
  out += ") -> ";
  out += ret;
  return out;
}

std::string params_text(const ParamInfo& info) {
  std::string out;
  for (std::size_t i = 0; i < info.names.size(); ++i) {
    if (i > 0) out += ", ";
    if (i == info.kw_only_at) out += "*, ";
    out += info.names[i];
    if (i < info.defaults.size() && !info.defaults[i].empty()) {
      out += "=";
      out += info.defaults[i];
    }
  }
  return out;
}

std::string text_signature(const char* name, const ParamInfo& info) {
  return std::string(name) + "(" + params_text(info) + ")";
}

namespace {

/// Forwards a call of the built-in function to the nanobind function it wraps.
PyObject* forward_call(PyObject* impl, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = PyObject_Vectorcall(impl, args, static_cast<size_t>(nargs), kwnames);
  if (result == nullptr) explain_failed_call(impl, nargs, kwnames);
  return result;
}

}  // namespace

PyObject* call_with_receiver(PyObject* impl, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  // Calls with few arguments build the array on the stack.
  PyObject* small[9];
  std::vector<PyObject*> large;
  PyObject** all = small;
  if (total + 1 > static_cast<Py_ssize_t>(std::size(small))) {
    large.resize(static_cast<size_t>(total) + 1);
    all = large.data();
  }
  all[0] = self;
  for (Py_ssize_t i = 0; i < total; ++i) all[i + 1] = args[i];
  PyObject* result = PyObject_Vectorcall(impl, all, static_cast<size_t>(nargs) + 1, kwnames);
  if (result == nullptr) explain_failed_call(impl, nargs, kwnames);
  return result;
}

bool overrides_bound_method(nb::handle cls, const char* name) {
  PyObject* found = PyObject_GetAttrString(cls.ptr(), name);
  if (found == nullptr) {
    PyErr_Clear();
    return false;
  }
  // What the slots of `object` offer (a slot wrapper) is not a method of ours.
  const bool ours = !PyObject_TypeCheck(found, &PyWrapperDescr_Type);
  Py_DECREF(found);
  return ours;
}

namespace {

/// The interpreter's docstring of a built-in function: its text signature "name(...)" and the
/// declared docstring. A docstring that opens with a text signature of its own keeps that one
/// (it may mark parameters positional-only), so the signature never shows twice.
std::string builtin_doc(const char* name, const std::string& text_sig, const char* doc) {
  std::string_view signature;
  std::string_view rest;
  if (split_text_signature(doc != nullptr ? doc : "", name, signature, rest)) {
    return std::string(name) + std::string(signature) + "\n--\n\n" + std::string(rest);
  }
  return text_sig + "\n--\n\n" + std::string(rest);
}

}  // namespace

void add_method_descriptor(nb::handle cls, const char* name,
                           PyObject* (*call)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                           const std::string& params, const char* doc) {
  std::string full = builtin_doc(name, std::string(name) + "(" + params + ")", doc);
  auto* def = new PyMethodDef{keep(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                              METH_FASTCALL | METH_KEYWORDS, keep(std::move(full))};
  nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descr.is_valid() || PyObject_SetAttrString(cls.ptr(), name, descr.ptr()) < 0) throw nb::python_error();
}

nb::object builtin_function(nb::object impl, const char* name, const std::string& text_sig, const char* doc) {
  std::string full = builtin_doc(name, text_sig, doc);
  // The definition must outlive the function object, which lives for the process.
  auto* def = new PyMethodDef{keep(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_call)),
                              METH_FASTCALL | METH_KEYWORDS, keep(std::move(full))};
  nb::str module("vornex");
  nb::object fn = nb::steal(PyCFunction_NewEx(def, impl.ptr(), module.ptr()));
  if (!fn.is_valid()) throw nb::python_error();
  return fn;
}

void add_static_method(nb::handle cls, const char* name, nb::object impl, const std::string& text_sig,
                       const char* doc) {
  nb::object fn = builtin_function(std::move(impl), name, text_sig, doc);
  nb::object method = nb::steal(PyStaticMethod_New(fn.ptr()));
  if (!method.is_valid() || PyObject_SetAttrString(cls.ptr(), name, method.ptr()) < 0) throw nb::python_error();
}

}  // namespace detail
}  // namespace vornex::py::bind

namespace vornex::py::detail {

void note_stub_class(const char* name, PyObject* (*make)()) {
  std::lock_guard lock(bind::g_stub_mutex);
  bind::g_stub_classes.emplace(name, make);
}

}  // namespace vornex::py::detail
