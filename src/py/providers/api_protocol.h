// AuthMethod, OpenAiCompatConfig and ApiProtocol: how a service that speaks the OpenAI wire format is
// reached, and which backend a CustomProvider uses.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "providers/custom/provider.h"
#include "py/class_glue.h"
#include "py/workflow/enums.h"

namespace vornex::py {

// Python names for the engine's key-sending schemes. `make_config` casts a member's number
// straight to the engine's `Kind`, so a scheme added or moved here needs the same change there.
struct AuthMethodNames {
  static constexpr const char* name = "AuthMethod";
  // The size is spelled out: a fifth name does not compile until the 4 is raised, and raising it
  // without adding a name leaves a null pointer at the end.
  static constexpr std::array<const char*, 4> members{"Bearer", "ApiKeyHeader", "AzureApiKey", "KeyPrefix"};
};
using PyAuthMethod = PyEnumMember<AuthMethodNames>;

// Holds the engine config by value, key included, and gives `PyClass` a type of its own to
// specialize on.
struct PyOpenAiCompatConfig {
  providers::openai::OpenAiCompatConfig value;
};

// The variant is not stored separately: it is openai when `value.openai` is set and custom
// otherwise.
struct PyApiProtocol {
  providers::custom::ApiProtocol value;
};

template <>
struct PyClass<PyAuthMethod> {
  // The same text stands in `AuthMethodNames` and in the registration table, so a rename has to
  // touch all of them.
  static constexpr const char* name = "AuthMethod";
  static constexpr const char* doc =
      "How to send the API key for an OpenAI-compatible provider.\n\n"
      "- ``Bearer``: ``Authorization: Bearer <key>`` (the default).\n"
      "- ``ApiKeyHeader``: the key alone in a custom header whose name is set with\n"
      "  ``api_key_header`` on `OpenAiCompatConfig`.\n"
      "- ``AzureApiKey``: the key alone in the ``api-key`` header.\n"
      "- ``KeyPrefix``: ``Authorization: Key <key>``.";
  static void declare(nb::class_<PyAuthMethod>& cls);
};

template <>
struct PyClass<PyOpenAiCompatConfig> {
  static constexpr const char* name = "OpenAiCompatConfig";
  // Python reads the part before `--` as the signature and leaves it out of the help text. It is
  // written by hand, so a default changed in `declare` must be changed here too.
  static constexpr const char* doc =
      "OpenAiCompatConfig(*, provider_name, base_url, api_key, default_model, auth_method=None, "
      "api_key_header=None, extra_headers=None, query_params=None, supports_model_listing=False)\n--\n\n"
      "Configuration for a generic OpenAI-compatible provider.\n\n"
      "Example::\n\n"
      "    cfg = OpenAiCompatConfig(\n"
      "        provider_name=\"local\",\n"
      "        base_url=\"http://localhost:8000/v1\",\n"
      "        api_key=\"\",\n"
      "        default_model=\"my-model\",\n"
      "    )\n"
      "    provider = OpenAiCompatProvider(config=cfg)\n";
  static void declare(nb::class_<PyOpenAiCompatConfig>& cls);
};

template <>
struct PyClass<PyApiProtocol> {
  static constexpr const char* name = "ApiProtocol";
  // There is no signature line because `declare` binds no constructor, only the two factories.
  static constexpr const char* doc =
      "Selects how a `CustomProvider` talks to its backend for completion calls.\n\n"
      "Construct via the classmethod factories::\n\n"
      "    cfg = OpenAiCompatConfig(provider_name=\"local\", base_url=\"http://localhost:8000/v1\",\n"
      "                             api_key=\"\", default_model=\"m\")\n"
      "    ApiProtocol.openai(cfg).kind    # 'openai'\n"
      "    ApiProtocol.custom().kind       # 'custom'\n";
  static void declare(nb::class_<PyApiProtocol>& cls);
};

}  // namespace vornex::py
