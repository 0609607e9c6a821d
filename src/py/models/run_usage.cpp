// Which run the model calls that Python code starts count in, and which span they open theirs in.
#include "py/models/run_usage.h"

#include <nanobind/nanobind.h>

#include "engine/handler.h"
#include "py/context_var.h"
#include "py/session_refs.h"

namespace nb = nanobind;

namespace vornex::py {

namespace {

using engine::UsageRecorder;
using RecorderPtr = std::shared_ptr<UsageRecorder>;

constexpr const char* kCapsuleName = "vornex._engine_call";

/// What a capsule of the context variable holds, both held weakly (empty for none).
struct EngineCall {
  std::weak_ptr<UsageRecorder> usage;
  std::weak_ptr<const log::detail::SpanState> span;
};

/// `contextvars.ContextVar("_vornex_engine_call", default=None)` (borrowed): set by engine work
/// that calls Python back, to a capsule with the engine work's recorder and span; None elsewhere.
PyObject* engine_call_var() {
  static ContextVarSlot var("_vornex_engine_call");
  return var.get();
}

void delete_capsule(PyObject* capsule) {
  delete static_cast<EngineCall*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

/// `read` applied to the engine call the context variable holds; false when it holds none.
template <typename F>
bool with_engine_call(F&& read) {
  bool set = false;
  if (PyObject* var = engine_call_var()) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(var, nullptr, &value) == 0 && value != nullptr) {
      set = PyCapsule_IsValid(value, kCapsuleName) != 0;
      if (set) read(*static_cast<const EngineCall*>(PyCapsule_GetPointer(value, kCapsuleName)));
      Py_DECREF(value);
    }
  }
  PyErr_Clear();  // a failing lookup falls through to the step's
  return set;
}

}  // namespace

std::shared_ptr<UsageRecorder> python_usage_recorder() {
  RecorderPtr found;
  if (with_engine_call([&](const EngineCall& call) { found = call.usage.lock(); })) return found;
  return current_step_usage();
}

std::shared_ptr<const log::detail::SpanState> python_current_span() {
  std::shared_ptr<const log::detail::SpanState> found;
  if (with_engine_call([&](const EngineCall& call) { found = call.span.lock(); })) return found;
  return current_step_span();
}

EngineCallContext::EngineCallContext(const std::shared_ptr<UsageRecorder>& recorder,
                                     const std::shared_ptr<const log::detail::SpanState>& span) {
  PyObject* var = engine_call_var();
  if (var == nullptr) throw nb::python_error();
  auto* held = new EngineCall{recorder, span};
  nb::object capsule = nb::steal(PyCapsule_New(held, kCapsuleName, delete_capsule));
  if (!capsule.is_valid()) {
    delete held;
    throw nb::python_error();
  }
  nb::object context = nb::steal(PyContext_CopyCurrent());
  if (!context.is_valid() || PyContext_Enter(context.ptr()) < 0) throw nb::python_error();
  PyObject* token = PyContextVar_Set(var, capsule.ptr());
  if (token == nullptr) {
    nb::python_error error;
    if (PyContext_Exit(context.ptr()) < 0) PyErr_Clear();
    error.restore();
    throw nb::python_error();
  }
  Py_DECREF(token);
  context_ = context.release().ptr();
}

EngineCallContext::~EngineCallContext() {
  if (PyContext_Exit(context_) < 0) PyErr_Clear();
  Py_DECREF(context_);
}

}  // namespace vornex::py
