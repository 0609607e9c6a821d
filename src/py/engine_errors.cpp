// Workflow errors into binding errors.
#include "py/engine_errors.h"

namespace vornex::py {

BindingError binding_error_from_workflow_error(core::WorkflowError error) {
  if (error.is<core::WorkflowError::Timeout>()) return BindingError::timeout(error.message());
  if (const auto* invalid = error.as<core::WorkflowError::ValidationFailed>()) {
    return BindingError::invalid_argument(invalid->value);
  }
  return BindingError::workflow(error.message());
}

}  // namespace vornex::py
