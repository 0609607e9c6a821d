// What the step runner needs of the Python context classes: a Python `Context` for a run's engine context.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "core/context.h"

namespace vornex::py {

/// A new Python `Context` object around a clone of `context` (interpreter lock held).
nanobind::object make_python_context(const core::Context& context);

}  // namespace vornex::py
