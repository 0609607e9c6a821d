// The holder module, borrow states and the type errors of the class glue.
#include "py/class_glue.h"

#include <fmt/format.h>

namespace vornex::py {

PyObject* holder_module() {
  static GilOnce once;
  static PyObject* module = nullptr;
  once.run([] {
    PyObject* created = PyModule_New("vornex");
    if (created == nullptr) return false;
    if (!nb::register_module(created)) {
      Py_DECREF(created);
      return false;
    }
    module = created;  // kept for the life of the process
    // Type objects and their cached members live as long as the process by design, so
    // nanobind's exit-time leak report would only list them.
    nb::set_leak_warnings(false);
    return true;
  });
  return module;
}

void detail::make_final(PyObject* type) {
  auto* object = reinterpret_cast<PyTypeObject*>(type);
  object->tp_flags &= ~Py_TPFLAGS_BASETYPE;
  PyType_Modified(object);
}

bool Borrowable::try_share() const noexcept {
  std::intptr_t current = state_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) return false;
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

bool Borrowable::try_exclusive() const noexcept {
  std::intptr_t expected = 0;
  return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void raise_borrow_error(bool wanted_exclusive) {
  raise_py(PyExc_RuntimeError, wanted_exclusive ? "Already borrowed" : "Already mutably borrowed");
}

std::string type_qualname(nb::handle obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())),
                                          "__qualname__");
  if (name != nullptr && PyUnicode_Check(name)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text != nullptr) {
      std::string out(text, static_cast<size_t>(size));
      Py_DECREF(name);
      return out;
    }
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return "<failed to extract type name>";
}

void raise_type_error(nb::handle obj, std::string_view target) {
  std::string message =
      obj.is_none() ? fmt::format("'None' is not an instance of '{}'", target)
                    : fmt::format("'{}' object is not an instance of '{}'", type_qualname(obj), target);
  raise_py(PyExc_TypeError, message);
}

nb::python_error argument_error(nb::python_error error, std::string_view name, bool value_error) {
  PyObject* value = error.value().ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // A wrong type and an integer out of range both name the parameter; a ValueError only where the
  // reader says it means a value out of range (a negative 128-bit integer).
  if (type != PyExc_TypeError && type != PyExc_OverflowError &&
      !(value_error && type == PyExc_ValueError))
    return error;
  PyObject* text = PyObject_Str(value);
  if (text == nullptr) return error;
  std::string prefix = "argument '" + std::string(name) + "': ";
  PyObject* head = PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size()));
  PyObject* message = head != nullptr ? PyUnicode_Concat(head, text) : nullptr;
  Py_XDECREF(head);
  Py_DECREF(text);
  if (message == nullptr) return error;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  nb::python_error wrapped;
  PyObject* cause = PyException_GetCause(value);  // new reference or null
  if (cause != nullptr) PyException_SetCause(wrapped.value().ptr(), cause);  // steals
  return wrapped;
}

namespace detail {

void type_creation_failed(const char* class_name) {
  PyErr_WriteUnraisable(nullptr);
  PyErr_Format(PyExc_SystemError, "failed to create the type object of class %s", class_name);
}

}  // namespace detail
}  // namespace vornex::py
