// Session-reference keys, the registry lookup of conversions, the context variable and
// the compiled step helper.
#include "py/session_refs.h"

#include <fmt/format.h>

#include <atomic>

#include "py/context_var.h"
#include "py/gil.h"
#include "serde/uuid.h"

namespace vornex::py {

// The 16 bytes go into a Uuid unchanged, and its to_string alone decides the spelling.
// UnhandledKeyTexts::next looks up this exact text in its handled set, so a change of case or
// hyphens here would make handled keys count as unhandled.
std::string key_text(const RegistryKeyBytes& key) {
  serde::Uuid uuid;
  uuid.bytes = key;
  return uuid.to_string();
}

std::expected<RegistryKeyBytes, std::string> parse_key_text(std::string_view text) {
  serde::Result<serde::Uuid> uuid = serde::Uuid::parse(text);
  // Only the message text is handed back and no Python exception is set, so raising one is left to
  // the caller.
  if (!uuid) return std::unexpected(uuid.error().message());
  return uuid->bytes;
}

nb::object new_session_registry_handle(std::shared_ptr<SessionRegistryPort> registry,
                                       std::weak_ptr<const log::detail::SpanState> step_span,
                                       std::weak_ptr<engine::UsageRecorder> usage) {
  return new_class_object(
      SessionRegistryHandle{std::move(registry), std::move(step_span), std::move(usage)});
}

namespace {

/// `read` applied to the step's handle that the context variable holds, if it holds one
/// (interpreter lock held).
template <typename F>
void with_current_handle(F&& read) {
  PyObject* var = init_session_registry_contextvar();
  if (var == nullptr) {
    // A variable that cannot be created counts as no handle: read is not called, and the callers
    // return an empty pointer.
    PyErr_Clear();
    return;
  }
  PyObject* value = nullptr;
  // A return of 0 only means that the lookup did not fail. The value can still be None, an object
  // of another type or a handle whose construction has not finished, so each case is ruled out
  // before the instance is read.
  if (PyContextVar_Get(var, nullptr, &value) == 0 && value != nullptr) {
    PyObject* type = lazy_type_object<SessionRegistryHandle>();
    if (type != nullptr && value != Py_None &&
        PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)) && nb::inst_ready(value)) {
      read(*nb::inst_ptr<SessionRegistryHandle>(value));
    }
    // PyContextVar_Get gives a new reference. Releasing it only after read has returned keeps the
    // handle alive while read uses it.
    Py_DECREF(value);
  }
  // This clears whatever exception is pending, even one set before the call, so do not call this
  // function while an exception still has to be reported.
  PyErr_Clear();
}

}  // namespace

std::shared_ptr<const log::detail::SpanState> current_step_span() {
  std::shared_ptr<const log::detail::SpanState> span;
  // lock() gives an empty pointer once the span is gone, so the caller cannot tell an ended step
  // from a missing handle. A non-empty result keeps the span alive for as long as the caller holds
  // it.
  with_current_handle([&](const SessionRegistryHandle& handle) { span = handle.step_span.lock(); });
  return span;
}

std::shared_ptr<engine::UsageRecorder> current_step_usage() {
  std::shared_ptr<engine::UsageRecorder> usage;
  with_current_handle([&](const SessionRegistryHandle& handle) { usage = handle.usage.lock(); });
  return usage;
}

namespace {
// Null until the engine side sets it, which current_session_registry treats as having no fallback.
std::atomic<TaskRegistryLookup> g_task_lookup{nullptr};
}  // namespace

void set_task_registry_lookup(TaskRegistryLookup lookup) { g_task_lookup.store(lookup); }

std::shared_ptr<SessionRegistryPort> current_session_registry() {
  // Held until the return, so the task lookup below also runs under the interpreter lock and must
  // not wait for a thread that needs that lock.
  GilScope gil;
  std::shared_ptr<SessionRegistryPort> found;
  if (PyObject* var = init_session_registry_contextvar()) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(var, nullptr, &value) == 0 && value != nullptr) {
      PyObject* type = lazy_type_object<SessionRegistryHandle>();
      if (type != nullptr && value != Py_None &&
          PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)) && nb::inst_ready(value)) {
        // The shared pointer is copied before the reference to the handle is released, so the
        // registry outlives the handle. A handle with an empty registry leads on to the task
        // lookup.
        found = nb::inst_ptr<SessionRegistryHandle>(value)->registry;
      }
      Py_DECREF(value);
    }
  }
  PyErr_Clear();  // a failing lookup falls through to the task's registry
  if (!found) {
    if (TaskRegistryLookup lookup = g_task_lookup.load()) found = lookup();
  }
  return found;
}

PyObject* init_session_registry_contextvar() {
  static ContextVarSlot var("_vornex_session_registry");
  return var.get();
}

PyObject* compile_run_step_helper() {
  static GilOnce once;
  static PyObject* helper = nullptr;
  once.run([] {
    PyObject* var = init_session_registry_contextvar();
    if (var == nullptr) return false;
    // The set call is in the coroutine's body, so it runs when the coroutine is first driven, in
    // the context of whatever drives it, and before coro is awaited. Step code inside coro
    // therefore finds the handle.
    static constexpr const char* kSource =
        "async def _vornex_run_step(handle, coro):\n"
        "    _vornex_session_registry.set(handle)\n"
        "    return await coro\n";
    nb::object globals = nb::steal(PyDict_New());
    nb::object locals = nb::steal(PyDict_New());
    if (!globals.is_valid() || !locals.is_valid()) fatal("could not create the step helper's namespaces");
    // The helper's body looks the variable up as a global, so the name here must match the one in
    // kSource.
    if (PyDict_SetItemString(globals.ptr(), "_vornex_session_registry", var) < 0) return false;
    nb::object code = nb::steal(Py_CompileString(kSource, "<string>", Py_file_input));
    if (!code.is_valid()) return false;
    if (PyDict_GetItemString(globals.ptr(), "__builtins__") == nullptr &&
        PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0) {
      return false;
    }
    // This runs only the def statement. As globals and locals are separate dicts, the new function
    // lands in locals, which is where it is looked up next.
    nb::object result = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
    if (!result.is_valid()) return false;
    // The result is borrowed, and a missing key gives null without an exception, so one is set
    // below to keep the promise that null comes with an exception.
    PyObject* fn = PyDict_GetItemWithError(locals.ptr(), nb::str("_vornex_run_step").ptr());
    if (fn == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "failed to compile _vornex_run_step helper");
      return false;
    }
    // The extra reference keeps the function alive after the locals dict goes at the end of this
    // block. It is never released, so callers can borrow the pointer.
    helper = Py_NewRef(fn);
    return true;
  });
  return helper;
}

// The index moves on before the test, so each key is looked at once. With three keys of which the
// second is handled, the calls give the first, then the third, then none. Both containers are held
// by reference and must outlive this object.
std::optional<std::string> UnhandledKeyTexts::next() {
  while (index_ < keys_.size()) {
    std::string text = key_text(keys_[index_++]);
    if (!handled_.contains(text)) return text;
  }
  return std::nullopt;
}

}  // namespace vornex::py
