// `FinishReason`, `ProviderId` and `ResponseFormat`: the fixed vocabularies of a model call.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/request.h"
#include "llm/usage.h"
#include "py/class_glue.h"

namespace vornex::py {

// Gives each of three engine values a plain wrapper struct and a PyClass specialization with the
// Python name, the docstring and the declare step that fills in the class. The wrappers have no
// constructors of their own, so code can build one by putting an engine value in braces, as the
// factories do. The declare bodies live in vocabulary.cpp.
struct PyFinishReason {
  llm::FinishReason value;
};
struct PyProviderId {
  // The initializer keeps a default-made wrapper from holding an indeterminate enum value. The
  // struct stays an aggregate, so PyProviderId{id} still works.
  llm::ProviderId value = llm::ProviderId::OpenAi;
};
struct PyResponseFormat {
  llm::ResponseFormat value;
};

/// The shared member object of a provider id.
nb::object provider_id_member(llm::ProviderId id);

// A specialization must be declared before the first use that would instantiate PyClass for the
// type, so code that uses one of these classes has to include this header first.
template <>
struct PyClass<PyFinishReason> {
  static constexpr const char* name = "FinishReason";
  static constexpr const char* doc =
      "Normalized finish reason across providers.\n\n"
      "Provider-specific strings (\"stop\", \"end_turn\", \"STOP\", \"length\", \"tool_calls\",\n"
      "\"max_tokens\", ...) are mapped into a canonical set; unknown values fall through to\n"
      "``kind == \"other\"``. `kind` gives the canonical category and `value` the provider "
      "string::\n\n"
      "    reason = response.finish_reason_normalized()\n"
      "    if reason is not None and reason.kind == \"tool_calls\":\n"
      "        ...\n";
  static void declare(nb::class_<PyFinishReason>& cls);
};

template <>
struct PyClass<PyProviderId> {
  static constexpr const char* name = "ProviderId";
  static constexpr const char* doc =
      "Identifies the underlying provider for `LlmPayload.provider_raw(...)`\n"
      "targeting and other provider-specific routing decisions.";
  static void declare(nb::class_<PyProviderId>& cls);
};

template <>
struct PyClass<PyResponseFormat> {
  static constexpr const char* name = "ResponseFormat";
  static constexpr const char* doc =
      "Typed response-format hint for structured output.\n\n"
      "Use `ResponseFormat.text()` for free-form text, `ResponseFormat.json_object()` for any\n"
      "JSON object and `ResponseFormat.json_schema(name, schema)` for JSON-Schema-validated\n"
      "output::\n\n"
      "    rf = ResponseFormat.json_schema(\"Person\", {\"type\": \"object\"})\n"
      "    options = CompletionOptions(response_format=rf.to_dict())\n";
  static void declare(nb::class_<PyResponseFormat>& cls);
};

}  // namespace vornex::py
