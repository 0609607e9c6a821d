// The registry of feature additions and the assembly that adds them in the module's order.
#include "py/additions.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "py/fatal.h"

namespace vornex::py {
namespace {

// Filled by static initializers, before main and before any interpreter; read-only afterwards.
std::vector<Addition>& registry() {
  // A function-local static is built on the first call, so a feature in another source file can
  // register during static initialization whatever order the files are initialized in.
  static std::vector<Addition> additions;
  return additions;
}

std::string quoted(std::string_view name) {
  return "'" + std::string(name) + "'";
}

// Sets the exception and returns false, so a check can end with `return import_error(...)`.
bool import_error(const std::string& message) {
  PyErr_SetString(PyExc_ImportError, ("vornex: " + message).c_str());
  return false;
}

const char* kind_with_article(Kind kind) {
  switch (kind) {
    case Kind::Class:
      return "a class";
    case Kind::Function:
      return "a function";
    case Kind::Constant:
      return "a constant";
    case Kind::Alias:
      return "an alias";
    case Kind::Exception:
      return "an exception";
  }
  return "?";
}

/// Whether the object fits its listed kind. An alias may be anything.
bool is_of_kind(PyObject* value, Kind kind) {
  // Classes are callable and exceptions are classes, so the kinds overlap. The cases below
  // separate them: ValueError is a type, yet it fits Exception and not Class.
  bool is_type = PyType_Check(value);
  switch (kind) {
    case Kind::Class:
      return is_type && !PyExceptionClass_Check(value);
    case Kind::Exception:
      return PyExceptionClass_Check(value);
    case Kind::Function:
      // Types are ruled out first because calling a class works too.
      return !is_type && PyCallable_Check(value);
    case Kind::Constant:
      return !is_type && !PyCallable_Check(value);
    case Kind::Alias:
      return true;
  }
  return false;
}

}  // namespace

bool register_additions(std::initializer_list<Addition> additions) {
  // The entries are copied, but their names remain views: the characters must outlive the
  // registry, as string literals do.
  registry().insert(registry().end(), additions.begin(), additions.end());
  return true;
}

std::span<const Addition> registered_additions() {
  // The span points into the vector, so a later registration may leave it dangling; take it once
  // registration is over.
  return registry();
}

bool add_in_order(PyObject* module, std::span<const OrderEntry> order,
                  std::span<const Addition> registered) {
  std::unordered_map<std::string_view, const Addition*> by_name;
  for (const Addition& addition : registered) {
    if (addition.get == nullptr)
      return import_error(quoted(addition.name) + " is registered without a getter");
    // `emplace` keeps the first entry and reports false for a second one of the same name.
    if (!by_name.emplace(addition.name, &addition).second) {
      return import_error(quoted(addition.name) + " is registered twice");
    }
  }
  std::unordered_map<std::string_view, Kind> listed;
  for (const OrderEntry& entry : order) {
    if (!listed.emplace(entry.name, entry.kind).second) {
      return import_error(quoted(entry.name) + " is listed twice in the module's order list");
    }
  }
  // The check goes one way: a registered name must be listed, while a listed name without a
  // registration is skipped further down.
  for (const Addition& addition : registered) {
    if (!listed.contains(addition.name)) {
      return import_error(quoted(addition.name) +
                          " is registered but missing from the module's order list");
    }
  }

  // Every object is made and checked before the first is added, so a failure adds nothing.
  std::vector<std::pair<std::string_view, PyObject*>> values;
  // Order names are unique by now, so this size is an upper bound and `emplace_back` never has to
  // reallocate while a fresh reference is still without an owner.
  values.reserve(by_name.size());
  // The vector holds raw owned references that no destructor drops, so an early exit from the loop
  // below has to call this.
  auto release_all = [&] {
    for (auto& [name, value] : values) Py_DECREF(value);
  };
  for (const OrderEntry& entry : order) {
    auto found = by_name.find(entry.name);
    if (found == by_name.end()) continue;
    PyObject* value = found->second->get();
    // The getter has already set its exception; it is passed on as it is.
    if (value == nullptr) {
      release_all();
      return false;
    }
    values.emplace_back(entry.name, value);
    if (!is_of_kind(value, entry.kind)) {
      release_all();
      return import_error(quoted(entry.name) + " is listed as " + kind_with_article(entry.kind) +
                          " but its object is " + Py_TYPE(value)->tp_name);
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // add_module_attribute takes the reference, failing or not.
    if (!add_module_attribute(module, values[i].first, values[i].second)) {
      // The failed call consumed value `i`, and earlier ones were consumed before it. With five
      // values and a failure at index 2, only 3 and 4 are left to release.
      for (size_t j = i + 1; j < values.size(); ++j) Py_DECREF(values[j].second);
      return false;
    }
  }
  return true;
}

bool add_module_attribute(PyObject* module, std::string_view name, PyObject* value) {
  PyObject* py_name =
      PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (py_name == nullptr) fatal("could not create the name of a module attribute");

  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing `__all__` leads to a new list; another error from the lookup goes to the
    // caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(py_name);
      Py_DECREF(value);
      return false;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) fatal("could not create __all__");
    // The module takes its own reference, so `all` still has to be released here, on failure and
    // after the append alike.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      Py_DECREF(py_name);
      Py_DECREF(value);
      return false;
    }
  } else if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'list'",
                 Py_TYPE(all)->tp_name);
    Py_DECREF(all);
    Py_DECREF(py_name);
    Py_DECREF(value);
    return false;
  }
  if (PyList_Append(all, py_name) < 0) fatal("could not append __name__ to __all__");
  Py_DECREF(all);

  // `PyObject_SetAttr` does not take over `value`, so the caller's reference is dropped below
  // whether it succeeds or fails.
  int rc = PyObject_SetAttr(module, py_name, value);
  Py_DECREF(py_name);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace vornex::py
