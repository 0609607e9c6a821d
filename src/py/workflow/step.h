// Step declaration: the `step` decorator, its `_StepWrapper` and the read-only `StepRegistration` view.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/workflow.h"
#include "py/class_glue.h"
#include "py/py_ref.h"

namespace vornex::py {

/// What `step` records about a step function.
struct PyStepWrapper : Borrowable {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  PyRef func;
  std::uint64_t max_concurrency = 0;
  bool is_async = false;
};

/// A read-only view of an engine step registration.
struct PyStepRegistration {
  engine::StepRegistration value;
};

/// The accepted event types inferred from the `ev` / `event` type hint of `func`; never raises.
std::vector<std::string> infer_step_accepts(nb::handle func);

/// The `step` module function.
nb::object make_step_function();

/// "[\"a\", \"b\"]": each element debug-quoted.
std::string quoted_list(const std::vector<std::string>& items);
std::string quoted_list(const std::vector<std::string_view>& items);

template <>
struct PyClass<PyStepWrapper> {
  static constexpr const char* name = "_StepWrapper";
  static constexpr const char* doc =
      "Internal wrapper created by the ``@step`` decorator: holds the Python function and\n"
      "its metadata for registration with the workflow engine.";
  static void declare(nb::class_<PyStepWrapper>& cls);
};
template <>
struct PyClass<PyStepRegistration> {
  static constexpr const char* name = "StepRegistration";
  static constexpr const char* doc =
      "Read-only metadata for a step registered on a ``Workflow``. The handler closure is\n"
      "not exposed; every other field is available as a getter.";
  static void declare(nb::class_<PyStepRegistration>& cls);
};

}  // namespace vornex::py
