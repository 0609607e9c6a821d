// Writing records into Python objects.
#include "py/py_sink.h"

#include <cmath>

#include "py/convert.h"
#include "py/fatal.h"

namespace vornex::py {

// Builds a tree of Python objects from a stream of writer calls: `put` stores each value in the
// innermost open container, or makes it the root when none is open.
void PySink::f64(double v) {
  if (!std::isfinite(v)) return null();
  put(nb::steal(PyFloat_FromDouble(v)));
}

void PySink::value(const json::Value& v) {
  try {
    put(json_to_py(v, Markers::None));
  } catch (nb::python_error& e) {
    serde::Error error(serde::Error::Kind::Foreign, "Python error while writing a value");
    error.payload = std::make_shared<nb::python_error>(std::move(e));
    fail(std::move(error));
  }
}

void PySink::put(nb::object v) {
  if (!v.is_valid()) fatal("could not allocate a Python value");
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  PyObject* top = stack_.back().ptr();
  // A dict entry goes under the latest `key()`. Both calls add their own reference.
  int rc = PyDict_Check(top) ? PyDict_SetItem(top, key_.ptr(), v.ptr()) : PyList_Append(top, v.ptr());
  if (rc < 0) fatal("could not store a Python value");
}

void PySink::open(nb::object container) {
  // Keeps a second reference, because `put` consumes the first and the container is filled after
  // it joins its parent.
  nb::object held = container;
  put(std::move(container));
  stack_.push_back(std::move(held));
}

}  // namespace vornex::py
