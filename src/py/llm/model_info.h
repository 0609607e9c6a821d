// `ModelPricing`, `PricingEntry`, `ModelCapabilities` and `ModelInfo`: what a model costs and
// what it can do. Functions that return pricing records return these types (each is a bound
// class: `return PyModelPricing{value};` hands Python a new object).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/model_info.h"
#include "py/class_glue.h"

namespace vornex::py {

// The wrapper is a plain aggregate with one member, so `PyModelPricing{value}` needs no
// constructor. It holds its own engine record rather than a pointer to one.
struct PyModelPricing {
  llm::ModelPricing value;
};
// A wrapper type of its own is needed because `PyClass` is specialised per C++ type: two Python
// classes cannot share one wrapper.
struct PyPricingEntry {
  llm::PricingEntry value;
};
struct PyModelCapabilities {
  llm::ModelCapabilities value;
};
struct PyModelInfo {
  llm::ModelInfo value;
};

// The specialisation must be visible before the first use that would instantiate
// `PyClass<PyModelPricing>`, so it stays in the same header as the wrapper.
template <>
struct PyClass<PyModelPricing> {
  static constexpr const char* name = "ModelPricing";
  // The text before `--` and the blank line follows CPython's convention for a signature inside a
  // docstring. CPython looks for the class name right before the parenthesis, so a rename must
  // change `name` and this text together.
  static constexpr const char* doc =
      "ModelPricing(*, input_per_million=None, output_per_million=None, per_image=None, "
      "per_second=None)\n--\n\n"
      "Pricing information for a model.\n\n"
      "All prices are in US dollars; a price that is not known is None.\n\n"
      "Example::\n\n"
      "    pricing = ModelPricing(input_per_million=1.0, output_per_million=2.0)\n"
      "    assert pricing.input_per_million == 1.0\n";
  static void declare(nb::class_<PyModelPricing>& cls);
};

template <>
struct PyClass<PyPricingEntry> {
  static constexpr const char* name = "PricingEntry";
  // Unlike `ModelPricing`, the input and output prices have no default in this signature, so an
  // entry cannot leave them out.
  static constexpr const char* doc =
      "PricingEntry(*, input_per_million, output_per_million, per_image=None, "
      "per_second=None)\n--\n\n"
      "A pricing entry for the global pricing registry.\n\n"
      "Mirrors the registry's record; distinct from `ModelPricing`, the richer per-model record.";
  static void declare(nb::class_<PyPricingEntry>& cls);
};

template <>
struct PyClass<PyModelCapabilities> {
  static constexpr const char* name = "ModelCapabilities";
  // By this signature a flag that is not given is False, so `ModelCapabilities(chat=True)`
  // describes a model that only chats.
  static constexpr const char* doc =
      "ModelCapabilities(*, chat=False, streaming=False, tool_use=False, structured_output=False, "
      "vision=False, "
      "image_generation=False, embeddings=False, video_generation=False, text_to_speech=False, "
      "speech_to_text=False, audio_generation=False, three_d_generation=False)\n--\n\n"
      "What a single model can do.\n\n"
      "Mirrors the engine's capability record; returned as part of model-information entries.";
  static void declare(nb::class_<PyModelCapabilities>& cls);
};

template <>
struct PyClass<PyModelInfo> {
  static constexpr const char* name = "ModelInfo";
  // Only `id` and `provider` lack a default here.
  static constexpr const char* doc =
      "ModelInfo(*, id, provider, name=None, context_length=None, pricing=None, "
      "capabilities=None)\n--\n\n"
      "Information about a model offered by a provider.\n\n"
      "Mirrors the engine's model-information record; `register_from_model_info` uses it to\n"
      "register pricing without going through the lower-level `register_pricing` entry point.";
  static void declare(nb::class_<PyModelInfo>& cls);
};

}  // namespace vornex::py
