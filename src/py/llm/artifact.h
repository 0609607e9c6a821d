// `Artifact`, `Citation` and `ReasoningTrace`: what models return beside their text, and the
// inline-artifact scan `extract_inline_artifacts`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <vector>

#include "llm/artifact.h"
#include "llm/response.h"
#include "py/class_glue.h"

namespace vornex::py {

// Declares the wrappers through which Python sees engine records, one `value` held directly in
// each, and the `PyClass` specialisations that supply a Python name, docstring and `declare`
// function. The list conversions let other C++ code hand engine results to Python as these
// wrappers. Member bindings live in the `declare` definitions, so docstrings here must be kept in
// step with them.
struct PyArtifact {
  // A variant whose active alternative decides the kind and which getters give more than None or
  // an empty dict.
  llm::Artifact value;
};
struct PyCitation {
  llm::Citation value;
};
struct PyReasoningTrace {
  llm::ReasoningTrace value;
};

std::vector<PyArtifact> py_artifacts(const std::vector<llm::Artifact>& artifacts);
std::vector<PyCitation> py_citations(const std::vector<llm::Citation>& citations);

/// The module function `extract_inline_artifacts`.
nb::object make_extract_inline_artifacts();

template <>
struct PyClass<PyArtifact> {
  static constexpr const char* name = "Artifact";
  // Has no signature line, unlike the two below, because the class is built through factories.
  static constexpr const char* doc =
      "A typed artifact extracted from or returned by a model.\n\n"
      "Build one through the static factories (`svg`, `code_block`, `markdown`, `mermaid`,\n"
      "`html`, `latex`, `json`, `custom`); `kind` names the variant.";
  static void declare(nb::class_<PyArtifact>& cls);
};

template <>
struct PyClass<PyCitation> {
  static constexpr const char* name = "Citation";
  // CPython takes the part before `--` as the text signature, so it must match the constructor's
  // arguments and defaults.
  static constexpr const char* doc =
      "Citation(*, url, title=None, snippet=None, start=None, end=None, document_id=None, "
      "metadata=None)\n--\n\n"
      "A web/document citation backing a model statement (Perplexity, Gemini\n"
      "grounding, Anthropic web search, etc.).\n\n"
      "`start` and `end` are byte offsets into the response text.";
  static void declare(nb::class_<PyCitation>& cls);
};

template <>
struct PyClass<PyReasoningTrace> {
  static constexpr const char* name = "ReasoningTrace";
  // The signature line follows the same rule: `redacted` defaults to False, the optional strings
  // to None.
  static constexpr const char* doc =
      "ReasoningTrace(*, text, signature=None, redacted=False, effort=None)\n--\n\n"
      "Chain-of-thought / extended-thinking trace from models that expose one\n"
      "(Anthropic extended thinking, DeepSeek R1, OpenAI o-series, xAI Grok,\n"
      "Gemini thoughts).";
  static void declare(nb::class_<PyReasoningTrace>& cls);
};

}  // namespace vornex::py
