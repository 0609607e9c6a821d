// `CompletionResponse`, `StructuredResponse`, `EmbeddingResponse` and `RequestTiming`: the results
// of model calls. Model operations hand Python a response by returning the bound class
// (`return PyCompletionResponse{std::move(response)};`).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "llm/response.h"
#include "py/class_glue.h"

namespace vornex::py {

// Bracing in a moved response transfers its strings and lists to the wrapper without copying them.
struct PyCompletionResponse {
  llm::CompletionResponse value;
};
struct PyEmbeddingResponse {
  llm::EmbeddingResponse value;
};
// Besides being a Python class itself, this wrapper is built as a copy whenever another response's
// timing is read, and the `StructuredResponse` constructor accepts it as an argument.
struct PyRequestTiming {
  llm::RequestTiming value;
};

/// A structured-output result, its value held as JSON.
struct StructuredResult {
  // Python's value is converted to JSON when the object is built and back again on each read, so
  // no Python reference is held here.
  json::Value data;
  std::string model;
  // The engine record is stored, not its Python wrapper; wrapping happens when the attribute is
  // read.
  std::optional<llm::TokenUsage> usage;
  std::optional<double> cost;
  std::optional<llm::RequestTiming> timing;
  json::Value metadata;
  // This field and the two lists below cannot be set through the Python constructor; only C++ code
  // that fills the struct can supply them.
  std::optional<llm::ReasoningTrace> reasoning;
  std::vector<llm::Citation> citations;
  std::vector<llm::Artifact> artifacts;
};
// The wrapped type is the struct above and not an `llm` type, because the result must hold a value
// of arbitrary shape.
struct PyStructuredResponse {
  StructuredResult value;
};

template <>
struct PyClass<PyCompletionResponse> {
  static constexpr const char* name = "CompletionResponse";
  // There is no signature line at the start because no constructor is bound for this class.
  static constexpr const char* doc =
      "The result of a chat completion.\n\n"
      "Supports both attribute access and dict-style access for backwards\n"
      "compatibility::\n\n"
      "    print(response.content)\n"
      "    print(response[\"content\"])\n";
  static void declare(nb::class_<PyCompletionResponse>& cls);
};

template <>
struct PyClass<PyStructuredResponse> {
  static constexpr const char* name = "StructuredResponse";
  // This text starts with a signature, since the class can be built from Python. It has to be kept
  // in step with the keywords and defaults bound in `declare`.
  static constexpr const char* doc =
      "StructuredResponse(*, data, model, usage=None, cost=None, timing=None, "
      "metadata=None)\n--\n\n"
      "Result of [`StructuredOutput.extract(...)`].\n\n"
      "Mirrors the engine's structured response with its type parameter erased to a Python\n"
      "value: each provider deserialises into its preferred shape, typically a dict or a\n"
      "Pydantic model, and puts it into `data`.";
  static void declare(nb::class_<PyStructuredResponse>& cls);
};

template <>
struct PyClass<PyEmbeddingResponse> {
  static constexpr const char* name = "EmbeddingResponse";
  static constexpr const char* doc =
      "Response from an embedding operation.\n\n"
      "Holds the vectors (one per input text), the model name, usage statistics, cost,\n"
      "timing and provider-specific metadata::\n\n"
      "    response = await model.embed([\"hello\", \"world\"])\n"
      "    print(response.model, len(response.embeddings))\n";
  static void declare(nb::class_<PyEmbeddingResponse>& cls);
};

template <>
struct PyClass<PyRequestTiming> {
  static constexpr const char* name = "RequestTiming";
  // The three times are separate optional values, and the binding does not derive the total from
  // the other two.
  static constexpr const char* doc =
      "Breakdown of request timing (queue, execution, total) in milliseconds.";
  static void declare(nb::class_<PyRequestTiming>& cls);
};

}  // namespace vornex::py
