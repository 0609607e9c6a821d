// `RezOptions`, `RezLlmEndpointKind` and `RezProvider`: the Python face of the rez provider.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <memory>

#include "providers/rez/embeddings.h"
#include "providers/rez/provider.h"
#include "py/class_glue.h"
#include "py/workflow/enums.h"

namespace vornex::py {

// Wraps engine values in thin structs and gives the binding layer, through `PyClass`
// specialisations, the name, docstring and `declare` function of each Python class. Options are
// held by value, so a copy is independent, while the provider and the embedding model sit behind
// shared pointers, so a pending call can share the engine object with its Python wrapper.
struct PyRezOptions : Borrowable {
  providers::rez::RezOptions value;
};

struct RezLlmEndpointKindNames {
  static constexpr const char* name = "RezLlmEndpointKind";
  // Keep the numbering in step with the engine's `LlmEndpointKind`, because the options
  // constructor casts between the two by number.
  static constexpr std::array<const char*, 5> members{"OpenAiChat", "OpenAiResponses",
                                                      "OpenAiEmbeddings", "OpenRouter", "AnyLlm"};
};
using PyRezLlmEndpointKind = PyEnumMember<RezLlmEndpointKindNames>;

struct PyRezProvider {
  std::shared_ptr<providers::rez::RezProvider> inner;
};

struct PyRezEmbeddingModel {
  std::shared_ptr<providers::rez::RezEmbeddingModel> inner;
};

/// The engine options of an optional `RezOptions` argument (a copy; None gives the defaults).
providers::rez::RezOptions engine_rez_options(const std::optional<PyRezOptions>& options);

template <>
struct PyClass<PyRezOptions> {
  static constexpr const char* name = "RezOptions";
  // The defaults in this signature line repeat those bound in `declare`; change both together.
  static constexpr const char* doc =
      "RezOptions(*, api_key=None, model=None, base_url=None, endpoint=None, enterprise=False, "
      "auto_route_modality=True)\n--\n\n"
      "Options specific to the rez provider.";
  static void declare(nb::class_<PyRezOptions>& cls);
};

template <>
struct PyClass<PyRezLlmEndpointKind> {
  static constexpr const char* name = "RezLlmEndpointKind";
  static constexpr const char* doc = "The simplified LLM endpoint family of the rez service.";
  static void declare(nb::class_<PyRezLlmEndpointKind>& cls) { declare_enum(cls); }
};

template <>
struct PyClass<PyRezProvider> {
  static constexpr const char* name = "RezProvider";
  static const char* const doc;
  static void declare(nb::class_<PyRezProvider>& cls);
};

template <>
struct PyClass<PyRezEmbeddingModel> {
  static constexpr const char* name = "RezEmbeddingModel";
  static const char* const doc;
  static void declare(nb::class_<PyRezEmbeddingModel>& cls);
};

}  // namespace vornex::py
