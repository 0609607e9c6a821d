// Engine errors into binding errors, where a Python method reports failures that way.
#pragma once

#include "core/error.h"
#include "py/binding_error.h"
#include "py/to_py.h"

namespace vornex::py {

/// A run time-out -> Timeout with the display text; a validation failure ->
/// InvalidArgument with the carried text alone; anything else -> Workflow with the
/// display text.
BindingError binding_error_from_workflow_error(core::WorkflowError error);

template <>
struct ErrorToPy<core::WorkflowError> {
  static PendingError convert(core::WorkflowError e) {
    return error_to_py_err(binding_error_from_workflow_error(std::move(e)));
  }
};

}  // namespace vornex::py
