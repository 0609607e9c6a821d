// `CompletionOptions`: the per-request settings a completion call takes beside its messages.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/common/http_helpers.h"
#include "providers/openai/azure.h"
#include "providers/openai/hosted.h"
#include "py/class_glue.h"
#include "py/py_ref.h"

namespace vornex::py {

/// The settings every hosted provider shares: key, model, base URL. Factories copy them out.
struct PyProviderOptions : Borrowable {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

/// Azure OpenAI: resource, deployment and API version beside the shared values.
struct PyAzureOptions : Borrowable {
  std::string resource_name;
  std::string deployment_name;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_version;
};

/// AWS Bedrock: the region beside the shared values.
struct PyBedrockOptions : Borrowable {
  std::string region;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

template <>
struct PyClass<PyAzureOptions> {
  static constexpr const char* name = "AzureOptions";
  static constexpr const char* doc =
      "AzureOptions(resource_name, deployment_name, *, api_key=None, model=None, base_url=None, "
      "api_version=None)\n--\n\nOptions specific to Azure OpenAI.";
  static void declare(nb::class_<PyAzureOptions>& cls);
};

template <>
struct PyClass<PyBedrockOptions> {
  static constexpr const char* name = "BedrockOptions";
  static constexpr const char* doc =
      "BedrockOptions(region, *, api_key=None, model=None, base_url=None)\n--\n\nOptions specific "
      "to AWS Bedrock.";
  static void declare(nb::class_<PyBedrockOptions>& cls);
};

template <>
struct PyClass<PyProviderOptions> {
  static constexpr const char* name = "ProviderOptions";
  static constexpr const char* doc =
      "ProviderOptions(*, api_key=None, model=None, base_url=None)\n--\n\n"
      "Base options shared by every provider.";
  static void declare(nb::class_<PyProviderOptions>& cls);
};

struct PyCompletionOptions : Borrowable {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::string> model;
  std::optional<std::vector<PyRef>> tools;  // the very `ToolDef` objects given
  PyRef response_format;  // any Python object with a JSON form; converted when a request is built
};

template <>
struct PyClass<PyCompletionOptions> {
  static constexpr const char* name = "CompletionOptions";
  static constexpr const char* doc =
      "CompletionOptions(temperature=None, max_tokens=None, top_p=None, model=None, tools=None, "
      "response_format=None)\n--\n\n"
      "Options for a chat completion request.\n\n"
      "Example::\n\n"
      "    opts = CompletionOptions(temperature=0.7, max_tokens=1000)\n"
      "    response = await model.complete(messages, opts)\n";
  static void declare(nb::class_<PyCompletionOptions>& cls);
};

/// The engine's copies of the options' values (absent options give absent values).
providers::ProviderOptions engine_options(const std::optional<PyProviderOptions>& options);
providers::openai::AzureOptions engine_options(const PyAzureOptions& options);
providers::openai::BedrockOptions engine_options(const PyBedrockOptions& options);

}  // namespace vornex::py
