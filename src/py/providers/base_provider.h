// BaseProvider for Python: a completion model object paired with completion defaults, which the
// engine's base-provider wrapper applies to every `complete` and `stream` call.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/model.h"
#include "py/class_glue.h"
#include "py/providers/defaults.h"

namespace vornex::py {

struct PyBaseProvider : Borrowable {
  CompletionDefaultsRecord defaults;
  PyRef inner;  // a `CompletionModel` object
};

/// The engine model of a provider's calls: the wrapper applying `defaults` before `inner`'s model.
llm::CompletionModelPtr base_provider_engine_model(const PyBaseProvider& provider);

template <>
struct PyClass<PyBaseProvider> {
  static constexpr const char* name = "BaseProvider";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "BaseProvider(inner, defaults=None)\n--\n\n"
      "Wraps any [`CompletionModel`] with instance-level defaults that are\n"
      "applied to every ``complete()`` / ``stream()`` call before delegation.\n\n"
      "The defaults are applied in a fixed order: the universal ``before_request``\n"
      "hook on the request's dict form, then the default system prompt (when the\n"
      "request has no system message), the default tools (a request tool of the same\n"
      "name wins) and the default response format (when the request has none), and\n"
      "last the typed ``before_completion`` hook. Hooks may be plain functions or\n"
      "coroutines; coroutines are awaited on the caller's event loop.\n\n"
      "Example::\n\n"
      "    from vornex import BaseProvider, CompletionModel\n\n"
      "    provider = (\n"
      "        BaseProvider(CompletionModel.openai())\n"
      "        .with_system_prompt(\"be terse\")\n"
      "        .with_response_format({\"type\": \"json_object\"})\n"
      "    )\n";
  static void declare(nb::class_<PyBaseProvider>& cls);
};

}  // namespace vornex::py
