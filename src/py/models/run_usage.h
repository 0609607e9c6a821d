// Model calls made by a workflow step's Python code count in the step's run: the run's usage
// recorder travels with the step's call context, and a model call made there records the usage of
// its answer.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/usage_scope.h"
#include "llm/model.h"

namespace vornex::py {

/// The recorder that the usage of work started now by Python code goes to (interpreter lock held):
/// that of the engine work which called this code back, when it did so; else that of the run of the
/// workflow step whose code this is; null outside any run and once the run has ended.
std::shared_ptr<engine::UsageRecorder> python_usage_recorder();

/// Python work that engine work calls back belongs to the engine work's run, or to none: while it
/// lives, the current context is a copy in which python_usage_recorder finds the recorder current
/// on the calling engine task when the object was made (interpreter lock held for both ends; raises
/// on failure).
class UsageCallContext {
 public:
  explicit UsageCallContext(const std::shared_ptr<engine::UsageRecorder>& recorder);
  ~UsageCallContext();
  UsageCallContext(const UsageCallContext&) = delete;
  UsageCallContext& operator=(const UsageCallContext&) = delete;

 private:
  PyObject* context_ = nullptr;
};

/// `model`, made to count the usage of every call through it in the run that python_usage_recorder
/// finds now; `model` itself outside any run. Each call records once: its answer's usage, unless
/// the call was answered from a cache or calls inside it have recorded theirs. A stream records the
/// usage its last chunk reports, priced from the pricing registry, when it ends.
llm::CompletionModelPtr counting_run_usage(llm::CompletionModelPtr model);
llm::EmbeddingModelPtr counting_run_usage(llm::EmbeddingModelPtr model);

}  // namespace vornex::py
