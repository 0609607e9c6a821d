// wrap_with_tracing: a CompletionModel whose calls open "llm.complete" / "llm.stream" spans.
#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/models/model.h"
#include "telemetry/spans.h"

namespace vornex::py {
namespace {

// Builds a tracing decorator around the engine model inside a Python completion model and returns
// it as a new Python object. The argument is read twice, once for its local handle and once for
// its inner model; only the inner model goes into the decorator, and the two are joined again in
// the new object.
nb::object wrap_with_tracing(ObjectRef<PyCompletionModel> model, std::string provider_name) {
  local::LocalModelPtr local = completion_model_local_handle(model.object);
  auto traced = std::make_shared<telemetry::TracingCompletionModel>(
      get_inner_completion_model(model.object), std::move(provider_name));
  // The local handle is the wrapped object's own, passed on unchanged. Leaving it out would give
  // the new object no link to the local side of the original.
  return create_completion_model_object(std::move(traced), std::move(local));
}

nb::object wrap_with_tracing_function() {
  // Both arguments are required, so each wrapper is given its provider label explicitly.
  return bind::function<&wrap_with_tracing>(
      "wrap_with_tracing", nb::arg("model"), nb::arg("provider_name"),
      "Wrap a `CompletionModel` with a tracing decorator.\n\n"
      "Each call to ``complete()`` or ``stream()`` is instrumented with an info-level span\n"
      "(``llm.complete`` / ``llm.stream``, target ``vornex_telemetry::spans``) carrying provider\n"
      "name, model id, token usage, duration and finish reason. The request and the result pass\n"
      "through unchanged.\n\n"
      "Args:\n"
      "    model: The CompletionModel to wrap.\n"
      "    provider_name: Static label included in every emitted span. Use a small, stable set of\n"
      "        labels.\n\n"
      "Returns:\n"
      "    A new CompletionModel that emits tracing spans on every call.");
}

const bool registered = register_additions({
    {"wrap_with_tracing", &bind::function_getter<&wrap_with_tracing_function>},
});

}  // namespace
}  // namespace vornex::py
