// `ProviderConfig` and `ProviderCapabilities`: descriptive records a provider written in Python
// advertises itself with. No engine operation reads them; the Python model classes keep a
// `ProviderConfig` as the identity a subclass declares.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "llm/model_info.h"
#include "py/class_glue.h"

namespace vornex::py {

/// Identity, endpoint, limits, memory estimate, pricing and capabilities of a provider instance.
struct ProviderConfig {
  std::optional<std::string> name;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> vram_estimate_bytes;
  std::optional<llm::ModelPricing> pricing;
  std::optional<llm::ModelCapabilities> capabilities;
};

/// What a provider as a whole offers.
struct ProviderCapabilities {
  bool streaming = false;
  bool tool_calling = false;
  bool structured_output = false;
  bool vision = false;
  bool model_listing = false;
  bool embeddings = false;
};

struct PyProviderConfig {
  ProviderConfig value;
};
struct PyProviderCapabilities {
  ProviderCapabilities value;
};

template <>
struct PyClass<PyProviderConfig> {
  static constexpr const char* name = "ProviderConfig";
  static constexpr const char* doc =
      "ProviderConfig(*, name=None, model_id=None, provider_id=None, base_url=None, "
      "context_length=None, max_output_tokens=None, vram_estimate_bytes=None, pricing=None, "
      "capabilities=None)\n--\n\n"
      "Configuration metadata for a provider instance.\n\n"
      "Mirrors the engine's provider configuration record; custom providers use it to\n"
      "advertise their identity, endpoint, pricing and resource information.";
  static void declare(nb::class_<PyProviderConfig>& cls);
};

template <>
struct PyClass<PyProviderCapabilities> {
  static constexpr const char* name = "ProviderCapabilities";
  static constexpr const char* doc =
      "ProviderCapabilities(*, streaming=False, tool_calling=False, structured_output=False, "
      "vision=False, model_listing=False, embeddings=False)\n--\n\n"
      "Capabilities advertised by a provider as a whole.\n\n"
      "Mirrors the engine's provider capability record.";
  static void declare(nb::class_<PyProviderCapabilities>& cls);
};

}  // namespace vornex::py
