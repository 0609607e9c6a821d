// Module attributes imported on first use and kept for the life of the process.
#pragma once

#include <Python.h>

#include "py/gil_once.h"

namespace vornex::py {

/// `module.name`, or the module itself without a name, imported on first use and kept for the
/// process. Safe on interpreters without the global lock: one thread imports while the others wait
/// with the interpreter lock released. A failed import is tried again on the next request.
/// Meant as a function-local static: `static LazyImport dumps("pickle", "dumps");`.
class LazyImport {
 public:
  explicit LazyImport(const char* module, const char* name = nullptr)
      : module_(module), name_(name) {}
  LazyImport(const LazyImport&) = delete;
  LazyImport& operator=(const LazyImport&) = delete;

  /// The object (borrowed), or null with the import's Python exception set.
  PyObject* get();

 private:
  const char* module_;
  const char* name_;
  GilOnce once_;
  PyObject* value_ = nullptr;
};

}  // namespace vornex::py
