// Model calls made by a workflow step's Python code count in the step's run and open their spans
// in the step's span: the run's usage recorder and the step's span travel with the step's call
// context, and the engine work that the code starts runs with them current, where every model call
// counts itself (llm::CompletionModel).
#pragma once

#include <Python.h>

#include <memory>

#include "engine/usage_scope.h"
#include "runtime/log.h"

namespace vornex::py {

/// The recorder that the usage of work started now by Python code goes to (interpreter lock held):
/// that of the engine work which called this code back, when it did so; else that of the run of the
/// workflow step whose code this is; null outside any run and once the run has ended.
std::shared_ptr<engine::UsageRecorder> python_usage_recorder();

/// The span that work started now by Python code runs in (interpreter lock held): that of the
/// engine work which called this code back, when it did so; else the span of the workflow step
/// whose code this is; null outside both.
std::shared_ptr<const log::detail::SpanState> python_current_span();

/// Python work that engine work calls back belongs to the engine work's run and span, or to none:
/// while it lives, the current context is a copy in which python_usage_recorder and
/// python_current_span find the recorder and the span current on the calling engine task when the
/// object was made (interpreter lock held for both ends; raises on failure).
class EngineCallContext {
 public:
  EngineCallContext(const std::shared_ptr<engine::UsageRecorder>& recorder,
                    const std::shared_ptr<const log::detail::SpanState>& span);
  ~EngineCallContext();
  EngineCallContext(const EngineCallContext&) = delete;
  EngineCallContext& operator=(const EngineCallContext&) = delete;

 private:
  PyObject* context_ = nullptr;
};

}  // namespace vornex::py
