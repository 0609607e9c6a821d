// The static factories of CompletionModel: one hosted provider, or a local OpenAI-compatible
// server, per call.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "providers/anthropic/provider.h"
#include "providers/common/http_helpers.h"
#include "providers/gemini/provider.h"
#include "providers/openai/azure.h"
#include "providers/openai/compat_provider.h"
#include "providers/openai/hosted.h"
#include "providers/openai/openai_provider.h"
#include "py/bind.h"
#include "py/llm_glue.h"
#include "py/models/model.h"
#include "py/models/options.h"
#include "py/providers/custom_provider.h"
#include "py/providers/rez.h"

namespace vornex::py {
namespace {

// The options' values are copied: later changes to the Python object never reach the provider.
providers::ProviderOptions copy_options(const std::optional<PyProviderOptions>& options) {
  return engine_options(options);
}

// Common last step of the factories here: P is deduced from what the provider's create call
// returns, so one template serves unrelated provider types. An error becomes a Python exception
// before the result is dereferenced.
template <typename P>
CompletionModelObject wrap(llm::Result<std::shared_ptr<P>> built) {
  if (!built) llm_error_to_py_err(built.error()).raise();
  return {create_completion_model_object(std::move(*built))};
}

// This factory and the next two are written out because each provider has its own creation
// function; services that differ only by name go through `hosted`.
CompletionModelObject openai(std::optional<PyProviderOptions> options) {
  return wrap(providers::openai::OpenAiProvider::create(copy_options(options)));
}
CompletionModelObject anthropic(std::optional<PyProviderOptions> options) {
  return wrap(providers::new_anthropic_provider(copy_options(options)));
}
CompletionModelObject gemini(std::optional<PyProviderOptions> options) {
  return wrap(providers::GeminiProvider::create(copy_options(options)));
}

/// The hosted services of the provider table, each a factory of its own name.
template <const char* Name>
CompletionModelObject hosted(std::optional<PyProviderOptions> options) {
  // Name must be one that HostedProvider::create accepts. An error it returns surfaces when Python
  // calls the factory, not when the class is declared.
  return wrap(providers::openai::HostedProvider::create(Name, copy_options(options)));
}

// Takes its own options type, which is why it has a separate conversion and cannot be bound
// through provider_factory's shared argument text.
CompletionModelObject rez(std::optional<PyRezOptions> options) {
  return wrap(providers::rez::RezProvider::create(engine_rez_options(options)));
}

// The options are not optional here or in bedrock: both have required fields, so there is no
// useful default to fall back on.
CompletionModelObject azure(PyAzureOptions options) {
  return wrap(providers::openai::AzureOpenAiProvider::create(engine_options(options)));
}
CompletionModelObject bedrock(PyBedrockOptions options) {
  return wrap(providers::openai::HostedProvider::create_bedrock(engine_options(options)));
}

/// A local OpenAI-compatible server: plain HTTP to the given host and port, no key.
CompletionModelObject local_server(const char* provider, std::string host, std::uint16_t port,
                                   std::string model) {
  // Only the four fields set below depart from the config's defaults; no key is among them.
  providers::openai::OpenAiCompatConfig config;
  config.provider_name = provider;
  config.base_url = "http://" + host + ":" + std::to_string(port) + "/v1";
  config.default_model = std::move(model);
  config.supports_model_listing = true;
  return wrap(providers::openai::OpenAiCompatProvider::create(std::move(config),
                                                              providers::build_http_client()));
}
// Differs from lm_studio only in the provider name. The 16-bit port type makes nanobind refuse an
// out-of-range number: 70000 raises a TypeError instead of wrapping round to 4464.
CompletionModelObject ollama(std::string host, std::uint16_t port, std::string model) {
  return local_server("ollama", std::move(host), port, std::move(model));
}
CompletionModelObject lm_studio(std::string host, std::uint16_t port, std::string model) {
  return local_server("lm_studio", std::move(host), port, std::move(model));
}

// These are arrays with static storage so that they can be template arguments of `hosted`. Each is
// the key given to the engine; the Python method name is a separate string in
// declare_completion_factories, and the two must be paired correctly there.
constexpr char kOpenRouter[] = "openrouter";
constexpr char kGroq[] = "groq";
constexpr char kTogether[] = "together";
constexpr char kMistral[] = "mistral";
constexpr char kDeepSeek[] = "deepseek";
constexpr char kFireworks[] = "fireworks";
constexpr char kPerplexity[] = "perplexity";
constexpr char kXai[] = "xai";
constexpr char kCohere[] = "cohere";

// Starts with a blank line so that the summary put in front of it stays a paragraph of its own.
constexpr const char* kOptionsArgs =
    "\n\nArgs:\n    options: Optional typed ``ProviderOptions`` (api_key, model, base_url).";

// Binds a factory whose sole argument is an optional ProviderOptions, passed by keyword. Factories
// with other arguments are bound directly, since this text and the None default would not fit
// them.
template <auto Fn>
void provider_factory(nb::class_<PyCompletionModel>& cls, const char* name, const char* summary) {
  // Each Fn instantiates its own copy of this static, so every factory keeps its own text, and the
  // pointer from c_str() stays valid after the call. The string is built on the first call only:
  // binding the same Fn again with another summary would reuse the first one.
  static const std::string doc = std::string(summary) + kOptionsArgs;
  bind::static_method<Fn>(cls, name, nb::kw_only(), nb::arg("options").none() = nb::none(),
                          doc.c_str());
}

}  // namespace

void declare_completion_factories(nb::class_<PyCompletionModel>& cls) {
  declare_local_completion_factories(cls);
  provider_factory<&openai>(cls, "openai", "Create an OpenAI provider.");
  provider_factory<&anthropic>(cls, "anthropic", "Create an Anthropic provider.");
  provider_factory<&gemini>(cls, "gemini", "Create a Google Gemini provider.");
  // `options` has no default, so a call without it fails while the arguments are read and never
  // reaches `azure`.
  bind::static_method<&azure>(
      cls, "azure", nb::kw_only(), nb::arg("options"),
      "Create an Azure OpenAI provider.\n\n"
      "Args:\n    options: Typed ``AzureOptions`` with the required ``resource_name`` and\n"
      "        ``deployment_name`` and the optional ``api_version``.");
  // The template argument selects the service and the string names the Python method. Nothing ties
  // them together, so a new service needs its constant, its method name and its summary to agree.
  provider_factory<&hosted<kOpenRouter>>(cls, "openrouter", "Create an OpenRouter provider.");
  provider_factory<&hosted<kGroq>>(cls, "groq", "Create a Groq provider.");
  provider_factory<&hosted<kTogether>>(cls, "together", "Create a Together AI provider.");
  provider_factory<&hosted<kMistral>>(cls, "mistral", "Create a Mistral provider.");
  provider_factory<&hosted<kDeepSeek>>(cls, "deepseek", "Create a DeepSeek provider.");
  provider_factory<&hosted<kFireworks>>(cls, "fireworks", "Create a Fireworks AI provider.");
  provider_factory<&hosted<kPerplexity>>(cls, "perplexity", "Create a Perplexity provider.");
  provider_factory<&hosted<kXai>>(cls, "xai", "Create an xAI (Grok) provider.");
  provider_factory<&hosted<kCohere>>(cls, "cohere", "Create a Cohere provider.");
  bind::static_method<&rez>(
      cls, "rez", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a rez provider.\n\n"
      "Args:\n    options: Optional typed ``RezOptions`` selecting the model, endpoint,\n"
      "        enterprise tier and auto-routing; the default endpoint is OpenAI chat,\n"
      "        ``openrouter/router/openai/v1/chat/completions``.");
  bind::static_method<&bedrock>(
      cls, "bedrock", nb::kw_only(), nb::arg("options"),
      "Create an AWS Bedrock provider.\n\n"
      "Args:\n    options: Typed ``BedrockOptions`` with the required ``region`` and the\n"
      "        optional ``model``.");
  // Unlike the hosted factories, these arguments may be given by position. None has a default: the
  // port in the text is advice to the caller, who must still pass it.
  bind::static_method<&ollama>(
      cls, "ollama", nb::arg("host"), nb::arg("port"), nb::arg("model"),
      "Build a `CompletionModel` for an Ollama server.\n\n"
      "An OpenAI-compatible provider whose base URL is built from host and port;\n"
      "no API key is sent.\n\n"
      "Args:\n    host: Hostname or IP (e.g. \"localhost\" or \"192.168.1.10\").\n"
      "    port: TCP port (Ollama default is 11434).\n"
      "    model: Model identifier, e.g. \"llama3.1\".");
  bind::static_method<&lm_studio>(
      cls, "lm_studio", nb::arg("host"), nb::arg("port"), nb::arg("model"),
      "Build a `CompletionModel` for an LM Studio server.\n\n"
      "An OpenAI-compatible provider whose base URL is built from host and port;\n"
      "no API key is sent.\n\n"
      "Args:\n    host: Hostname or IP.\n"
      "    port: TCP port (LM Studio default is 1234).\n"
      "    model: Model identifier loaded on the server.");
  declare_custom_completion_factories(cls);
}

}  // namespace vornex::py
