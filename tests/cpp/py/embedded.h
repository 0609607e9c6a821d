// An embedded interpreter for the Python layer's tests, with `vornex` importable.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>
#include <nanobind/nanobind.h>

#include <string>

namespace vornex::py::test {

namespace nb = nanobind;

/// A fresh namespace with `vornex` imported; names can be added before running code.
class Snippet {
 public:
  Snippet();
  /// Makes `value` visible to the code under `name`.
  Snippet& with(const char* name, nb::handle value);
  /// Runs statements; fails the test with the traceback when they raise.
  void run(const std::string& code);
  /// Evaluates an expression.
  nb::object eval(const std::string& expr);
  /// Runs statements that must raise: returns "TypeName: message".
  std::string raises(const std::string& code);

 private:
  nb::dict globals_;
};

/// "TypeName: message" of a captured exception.
std::string describe(const nb::python_error& error);

}  // namespace vornex::py::test
