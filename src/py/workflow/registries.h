// The event-type interner, the Python event deserializers and the read-only view of the step-builder registry.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "py/class_glue.h"

namespace vornex::py {

/// A view of the process-global step-builder registry; carries no data.
struct PyStepDeserializerRegistry {};

nb::object make_intern_event_type();
nb::object make_register_event_deserializer();
nb::object make_try_deserialize_event();
nb::object make_lookup_step_builder();
nb::object make_register_step_builder();
nb::object make_registered_step_ids();

template <>
struct PyClass<PyStepDeserializerRegistry> {
  static constexpr const char* name = "StepDeserializerRegistry";
  static constexpr const char* doc =
      "StepDeserializerRegistry()\n--\n\n"
      "Python-visible handle to the *process-global* step-builder registry. Every instance\n"
      "is a view of the same registry.";
  static void declare(nb::class_<PyStepDeserializerRegistry>& cls);
};

}  // namespace vornex::py
