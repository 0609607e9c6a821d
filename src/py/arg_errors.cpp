// Interpreter-style argument-binding errors for the binding library's functions, worked out
// only after a call has failed.
#include "py/arg_errors.h"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "py/fatal.h"

namespace vornex::py {
namespace {

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

bool fail(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool name_is(PyObject* key, const std::string& name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name.c_str()) == 0;
}

/// Shapes read from signatures, by callable (callables live for the process).
std::unordered_map<PyObject*, std::unique_ptr<ArgShape>>& shape_cache() {
  static auto* cache = new std::unordered_map<PyObject*, std::unique_ptr<ArgShape>>();
  return *cache;
}

/// The callable's shape from its only signature; null when it has several or none.
const ArgShape* shape_of(PyObject* callable, const char* display) {
  auto& cache = shape_cache();
  if (auto it = cache.find(callable); it != cache.end()) return it->second.get();
  std::unique_ptr<ArgShape> shape;
  PyObject* sigs = PyObject_GetAttrString(callable, "__nb_signature__");
  PyObject* name = sigs != nullptr ? PyObject_GetAttrString(callable, "__qualname__") : nullptr;
  if (sigs != nullptr && name != nullptr && PyTuple_Check(sigs) && PyTuple_GET_SIZE(sigs) == 1) {
    PyObject* entry = PyTuple_GET_ITEM(sigs, 0);
    const char* text = PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) > 0 ? PyUnicode_AsUTF8(PyTuple_GET_ITEM(entry, 0)) : nullptr;
    const char* qualname = PyUnicode_AsUTF8(name);
    auto parsed = std::make_unique<ArgShape>();
    if (text != nullptr && qualname != nullptr && shape_from_signature(text, *parsed)) {
      parsed->display = display != nullptr ? std::string(display) : std::string(qualname) + "()";
      shape = std::move(parsed);
    }
  }
  Py_XDECREF(sigs);
  Py_XDECREF(name);
  PyErr_Clear();
  return cache.emplace(callable, std::move(shape)).first->second.get();
}

// --- the forwarding method object --------------------------------------------------------------

/// A plain method or static function of a bound class, forwarded to the binding library's
/// function; failures are explained with `arguments_fit`.
struct CheckedMethod {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* impl;
  PyObject* text_signature;  // "($self, a, /, **b)", or None when it cannot be told
  PyObject* doc;             // the declared docstring without its text signature, or None
  PyObject* display;         // the name argument errors show ("Class.__new__()"), or null
  bool is_method;  // the receiver comes first and is not a parameter
};

PyObject* checked_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* m = reinterpret_cast<CheckedMethod*>(self);
  PyObject* result = PyObject_Vectorcall(m->impl, args, nargsf, kwnames);
  if (result == nullptr) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (m->is_method && nargs > 0) --nargs;
    explain_failed_call(m->impl, nargs, kwnames,
                        m->display != nullptr ? PyUnicode_AsUTF8(m->display) : nullptr);
  }
  return result;
}

PyObject* checked_get(PyObject* self, PyObject* obj, PyObject*) {
  auto* m = reinterpret_cast<CheckedMethod*>(self);
  if (!m->is_method || obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

/// Everything but the call, the docstring and the text signature is the forwarded function's.
/// The docstring and the text signature are members of the type, so that readers which skip
/// the object's own attribute lookup (`object.__getattribute__`, as `pydoc` does) find them too.
PyObject* checked_getattr(PyObject* self, PyObject* name) {
  auto* m = reinterpret_cast<CheckedMethod*>(self);
  if (name_is(name, "__class__") || name_is(name, "__doc__") || name_is(name, "__text_signature__"))
    return PyObject_GenericGetAttr(self, name);
  return PyObject_GetAttr(m->impl, name);
}

void checked_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<CheckedMethod*>(self)->impl);
  Py_XDECREF(reinterpret_cast<CheckedMethod*>(self)->text_signature);
  Py_XDECREF(reinterpret_cast<CheckedMethod*>(self)->doc);
  Py_XDECREF(reinterpret_cast<CheckedMethod*>(self)->display);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

/// The forwarding type of methods (with the method-descriptor flag, so calls skip binding)
/// or of static functions (without it).
PyTypeObject* checked_method_type(bool method) {
  static PyTypeObject* types[2] = {nullptr, nullptr};
  PyTypeObject*& type = types[method ? 1 : 0];
  if (type == nullptr)
    type = [method] {
      static PyMemberDef members[] = {
          {"__vectorcalloffset__", T_PYSSIZET, offsetof(CheckedMethod, vectorcall), READONLY,
           nullptr},
          {"__doc__", T_OBJECT, offsetof(CheckedMethod, doc), READONLY, nullptr},
          {"__text_signature__", T_OBJECT, offsetof(CheckedMethod, text_signature), READONLY,
           nullptr},
          {nullptr, 0, 0, 0, nullptr}};
      static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                                    {Py_tp_descr_get, reinterpret_cast<void*>(&checked_get)},
                                    {Py_tp_getattro, reinterpret_cast<void*>(&checked_getattr)},
                                    {Py_tp_dealloc, reinterpret_cast<void*>(&checked_dealloc)},
                                    {Py_tp_members, members},
                                    {0, nullptr}};
      static PyType_Spec method_spec{
          "vornex._method", sizeof(CheckedMethod), 0,
          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
      static PyType_Spec static_spec{"vornex._static_method", sizeof(CheckedMethod), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, slots};
      PyObject* made = PyType_FromSpec(method ? &method_spec : &static_spec);
      if (made == nullptr) fatal("could not create the forwarding method type");
      return reinterpret_cast<PyTypeObject*>(made);
    }();
  return type;
}

// --- constructors ---------------------------------------------------------------------------------

struct ConstructorEntry {
  PyObject* init;  // the class's __init__ function
  PyObject* attribute;  // what the class holds as `__init__`: `init` or the method forwarding to it
  std::string display;
  vectorcallfunc original;  // the binding library's call of the type
};

std::unordered_map<PyObject*, ConstructorEntry>& constructors() {
  static auto* map = new std::unordered_map<PyObject*, ConstructorEntry>();
  return *map;
}

PyObject* checked_type_call(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // A Python subclass may inherit this call: it runs its nearest bound base's original, and
  // its errors are explained only while the subclass keeps the base's constructor.
  auto& map = constructors();
  auto it = map.end();
  for (PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type); t != nullptr && it == map.end(); t = t->tp_base) {
    it = map.find(reinterpret_cast<PyObject*>(t));
  }
  if (it == map.end()) fatal("checked_type_call: no bound base class");
  PyObject* result = it->second.original(type, args, nargsf, kwnames);
  static PyObject* init_name = PyUnicode_InternFromString("__init__");
  if (result == nullptr &&
      (it->first == type ||
       _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), init_name) == it->second.attribute)) {
    explain_failed_call(it->second.init, PyVectorcall_NARGS(nargsf), kwnames, it->second.display.c_str());
  }
  return result;
}

/// A new `str` of the text, or None when it is empty.
PyObject* str_or_none(std::string_view text) {
  if (text.empty()) return Py_NewRef(Py_None);
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) fatal("could not make a docstring");
  return s;
}

/// The text signature and the docstring (new references, None where there is none) of a
/// binding-library function with one signature: the text signature its docstring opens with,
/// else the one its binding signature gives.
std::pair<PyObject*, PyObject*> signature_and_doc(PyObject* function, const char* name,
                                                  bool is_method) {
  std::string text_signature;
  std::string doc;
  PyObject* sigs = PyObject_GetAttrString(function, "__nb_signature__");
  if (sigs != nullptr && name != nullptr && PyTuple_Check(sigs) && PyTuple_GET_SIZE(sigs) == 1) {
    PyObject* entry = PyTuple_GET_ITEM(sigs, 0);
    const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(entry, 0));
    PyObject* declared = PyTuple_GET_ITEM(entry, 1);
    const char* declared_text = PyUnicode_Check(declared) ? PyUnicode_AsUTF8(declared) : "";
    std::string_view signature;
    std::string_view rest;
    if (declared_text != nullptr && split_text_signature(declared_text, name, signature, rest)) {
      text_signature = signature;
    } else if (text != nullptr) {
      text_signature = text_signature_of(text, is_method, PyTuple_GET_ITEM(entry, 2));
    }
    doc = rest;
  }
  Py_XDECREF(sigs);
  PyErr_Clear();
  return {str_or_none(text_signature), str_or_none(doc)};
}

/// Whether a default's text reads back as the same literal ("None", "3", "'a'", "True").
bool literal_text(std::string_view text) {
  if (text == "None" || text == "True" || text == "False") return true;
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2).find_first_of("\\'\"") == std::string_view::npos;
  }
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  return !digits.empty() && digits.find_first_not_of("0123456789.e+-") == std::string_view::npos &&
         (digits.front() >= '0' && digits.front() <= '9');
}

/// The default of a parameter as the text signature shows it: "\\N" names entry N of
/// `defaults` (a value, or with "\\=N" the text the declaration gave); "..." when it has no
/// literal form.
std::string default_text(std::string_view text, PyObject* defaults) {
  if (text.starts_with('\\')) {
    std::string_view index = text.substr(text.starts_with("\\=") ? 2 : 1);
    Py_ssize_t n = 0;
    for (char c : index) n = n * 10 + (c - '0');
    if (defaults == nullptr || !PyTuple_Check(defaults) || n >= PyTuple_GET_SIZE(defaults))
      return "...";
    PyObject* value = PyTuple_GET_ITEM(defaults, n);
    PyObject* shown =
        PyUnicode_Check(value) && text.starts_with("\\=") ? Py_NewRef(value) : PyObject_Repr(value);
    const char* utf8 = shown != nullptr ? PyUnicode_AsUTF8(shown) : nullptr;
    std::string out = utf8 != nullptr ? utf8 : "";
    Py_XDECREF(shown);
    PyErr_Clear();
    return literal_text(out) ? out : "...";
  }
  return literal_text(text) ? std::string(text) : "...";
}

}  // namespace

bool split_text_signature(std::string_view doc, std::string_view name, std::string_view& signature,
                          std::string_view& rest) {
  rest = doc;
  if (!doc.starts_with(name) || doc.substr(name.size()).rfind('(', 0) != 0) return false;
  std::size_t end = doc.find(")\n--\n\n");
  if (end == std::string_view::npos || doc.substr(0, end).find('\n') != std::string_view::npos)
    return false;
  signature = doc.substr(name.size(), end + 1 - name.size());
  rest = doc.substr(end + 6);
  return true;
}

std::string text_signature_of(std::string_view signature, bool is_method, PyObject* defaults) {
  std::size_t open = signature.find('(');
  if (open == std::string_view::npos) return "";
  std::vector<std::string_view> params;
  int depth = 0;
  char quote = 0;
  std::size_t start = open + 1;
  std::size_t i = start;
  for (; i < signature.size(); ++i) {
    char c = signature[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == ')' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ')' && depth == 0) {
      break;
    } else if (c == ',' && depth == 0) {
      params.push_back(base::trim_ascii_space(signature.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (i == signature.size()) return "";
  if (std::string_view last = base::trim_ascii_space(signature.substr(start, i - start));
      !last.empty())
    params.push_back(last);
  std::string out = "(";
  for (std::size_t p = 0; p < params.size(); ++p) {
    std::string_view param = params[p];
    if (p > 0) out += ", ";
    std::size_t colon = param.find(':');
    std::size_t equals = param.find(" = ");
    std::string_view pname = base::trim_ascii_space(param.substr(0, std::min(colon, equals)));
    if (p == 0 && is_method) {
      out += "$self";
      continue;
    }
    out += pname;
    if (equals != std::string_view::npos)
      out += "=" + default_text(base::trim_ascii_space(param.substr(equals + 3)), defaults);
  }
  return out + ")";
}

bool shape_from_signature(std::string_view signature, ArgShape& out) {
  std::size_t open = signature.find('(');
  if (open == std::string_view::npos) return false;
  std::vector<std::string_view> params;
  int depth = 0;
  std::size_t start = open + 1;
  std::size_t i = start;
  for (; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '[' || c == '(' || c == '{') ++depth;
    else if ((c == ']' || c == ')' || c == '}') && depth > 0) --depth;
    else if (c == ')' && depth == 0) break;
    else if (c == ',' && depth == 0) {
      params.push_back(base::trim_ascii_space(signature.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (i == signature.size()) return false;
  if (std::string_view last = base::trim_ascii_space(signature.substr(start, i - start));
      !last.empty())
    params.push_back(last);
  bool keyword_only = false;
  for (std::size_t p = 0; p < params.size(); ++p) {
    std::string_view param = params[p];
    if (p == 0 && (param == "self" || param.starts_with("self:"))) continue;
    if (param == "*") {
      keyword_only = true;
      continue;
    }
    if (param.starts_with("**")) {
      out.var_keyword = true;
      continue;
    }
    if (param.starts_with("*")) {
      out.var_positional = true;
      keyword_only = true;
      continue;
    }
    if (param == "/") {
      out.positional_only = out.names.size();
      continue;
    }
    std::size_t end = param.find_first_of(":=");
    out.names.emplace_back(base::trim_ascii_space(param.substr(0, end)));
    out.required.push_back(param.find('=') == std::string_view::npos);
    if (!keyword_only) out.positional = out.names.size();
  }
  return true;
}

bool arguments_fit(const ArgShape& shape, Py_ssize_t nargs, PyObject* keywords) {
  const std::string& fn = shape.display;
  auto count = static_cast<std::size_t>(nargs < 0 ? 0 : nargs);
  if (count > shape.positional && !shape.var_positional) {
    std::size_t least = 0;
    for (std::size_t i = 0; i < shape.positional; ++i) least += shape.required[i] ? 1 : 0;
    std::string takes = least == shape.positional ? std::to_string(shape.positional)
                                                  : "from " + std::to_string(least) + " to " + std::to_string(shape.positional);
    return fail(fn + " takes " + takes + " positional arguments but " + std::to_string(count) +
                (count == 1 ? " was" : " were") + " given");
  }
  std::vector<bool> given(shape.names.size(), false);
  for (std::size_t i = 0; i < count && i < shape.positional; ++i) given[i] = true;
  auto take_keyword = [&](PyObject* key) {
    for (std::size_t i = shape.positional_only; i < shape.names.size(); ++i) {
      if (!name_is(key, shape.names[i])) continue;
      if (given[i]) return fail(fn + " got multiple values for argument '" + shape.names[i] + "'");
      given[i] = true;
      return true;
    }
    if (shape.var_keyword) return true;
    for (std::size_t i = 0; i < shape.positional_only; ++i) {
      if (name_is(key, shape.names[i])) {
        return fail(fn + " got some positional-only arguments passed as keyword arguments: '" +
                    shape.names[i] + "'");
      }
    }
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      return fail(fn + " keywords must be strings");
    }
    return fail(fn + " got an unexpected keyword argument '" + text + "'");
  };
  if (keywords != nullptr && PyTuple_Check(keywords)) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keywords); ++k) {
      if (!take_keyword(PyTuple_GET_ITEM(keywords, k))) return false;
    }
  } else if (keywords != nullptr && PyDict_Check(keywords)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(keywords, &pos, &key, &value)) {
      if (!take_keyword(key)) return false;
    }
  }
  for (bool positional : {true, false}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < shape.names.size(); ++i) {
      if ((i < shape.positional) == positional && shape.required[i] && !given[i]) missing.push_back(shape.names[i]);
    }
    if (!missing.empty()) {
      return fail(fn + " missing " + std::to_string(missing.size()) + " required " +
                  (positional ? "positional" : "keyword") + (missing.size() == 1 ? " argument: " : " arguments: ") +
                  quoted_names(missing));
    }
  }
  return true;
}

void explain_failed_call(PyObject* callable, Py_ssize_t nargs, PyObject* keywords, const char* display) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  const ArgShape* shape = shape_of(callable, display);
  if (shape != nullptr && !arguments_fit(*shape, nargs, keywords)) {
    // The call did not fit: the new error stands in for the binding library's.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return;
  }
  PyErr_Restore(type, value, trace);
}

namespace {

/// A new forwarding method object over `function`; steals `text_signature` and `doc`.
PyObject* new_checked_method(PyObject* function, bool is_method, PyObject* text_signature,
                             PyObject* doc) {
  auto* m = PyObject_New(CheckedMethod, checked_method_type(is_method));
  if (m == nullptr) fatal("could not create a forwarding method");
  m->vectorcall = &checked_call;
  m->impl = Py_NewRef(function);
  m->is_method = is_method;
  m->text_signature = text_signature;
  m->doc = doc;
  m->display = nullptr;
  return reinterpret_cast<PyObject*>(m);
}

}  // namespace

void adopt_argument_errors(PyObject* type, const char* class_name, bool subclassable) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* dict = t->tp_dict;
  std::vector<std::pair<PyObject*, PyObject*>> wrap;  // (name, function), borrowed
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view kind = Py_TYPE(value)->tp_name;  // "nanobind.nb_method"
    if (!kind.ends_with("nb_method") && !kind.ends_with("nb_func")) continue;
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (std::string_view(name) == "__init__") {
      std::string display = std::string(class_name) + ".__new__()";
      PyObject* attribute = value;
      if (subclassable) {
        // A Python subclass that keeps this constructor is called through `__init__`, where
        // `inspect.signature` looks for the subclass's parameters: a method that tells them.
        // The class itself is still built by the binding library's call of the type.
        auto [text_signature, doc] = signature_and_doc(value, name, true);
        attribute = new_checked_method(value, true, text_signature, doc);
        // A subclass's call that does not fit is reported as the class's own call is.
        reinterpret_cast<CheckedMethod*>(attribute)->display = str_or_none(display);
        if (PyDict_SetItem(dict, key, attribute) < 0)
          fatal("could not install a forwarding constructor");
        Py_DECREF(attribute);  // the class's dictionary holds it
      }
      if (t->tp_vectorcall != nullptr && t->tp_vectorcall != &checked_type_call) {
        constructors()[type] = ConstructorEntry{value, attribute, display, t->tp_vectorcall};
        t->tp_vectorcall = &checked_type_call;
      }
      continue;
    }
    if (std::string_view(name).starts_with("__")) continue;
    wrap.emplace_back(key, value);
  }
  for (auto [name, function] : wrap) {
    // A plain function whose declared text signature takes the receiver ("$self") is a method
    // whose receiver has no name, so that a keyword called `self` reaches its `**kwargs`.
    bool is_method = std::string_view(Py_TYPE(function)->tp_name).ends_with("nb_method");
    PyObject* text_signature = nullptr;
    PyObject* doc = nullptr;
    std::tie(text_signature, doc) = signature_and_doc(function, PyUnicode_AsUTF8(name), is_method);
    if (!is_method && PyUnicode_Check(text_signature)) {
      const char* text = PyUnicode_AsUTF8(text_signature);
      is_method = text != nullptr && std::string_view(text).starts_with("($self");
    }
    PyObject* m = new_checked_method(function, is_method, text_signature, doc);
    if (PyDict_SetItem(dict, name, m) < 0) fatal("could not install a forwarding method");
    Py_DECREF(m);
  }
  PyType_Modified(t);
}

}  // namespace vornex::py
