// The hosted provider classes (AnthropicProvider, GroqProvider, ...): one generic class body over
// the engine providers, stamped out per service from a table of names and docs.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>

#include "providers/anthropic/provider.h"
#include "providers/gemini/provider.h"
#include "providers/openai/azure.h"
#include "providers/openai/embeddings.h"
#include "providers/openai/hosted.h"
#include "providers/openai/openai_provider.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/compute/media_types.h"
#include "py/engine_call.h"
#include "py/http/http_client.h"
#include "py/llm/class_util.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/models/options.h"
#include "py/providers/class_complete.h"

namespace vornex::py {
namespace {

/// One Python class over an engine provider of type `Engine`; `Traits` names the class and builds
/// the engine.
template <typename Traits>
struct PyHostedProvider {
  std::shared_ptr<typename Traits::Engine> inner;
  providers::ProviderOptions
      kept;  // the options as given, for the embedding model of some services
};

/// Services built from the shared options: optional, and kept for `embedding_model`.
struct SharedOptionsTraits {
  using Arg = std::optional<PyProviderOptions>;
  static constexpr bool required = false;
  static constexpr bool completion = true;
  static providers::ProviderOptions keep(const Arg& options) { return engine_options(options); }
};

/// A service built from the shared options by its engine's own `create`.
template <typename E>
struct SharedOptionsEngine : SharedOptionsTraits {
  using Engine = E;
  static llm::Result<std::shared_ptr<Engine>> create(const providers::ProviderOptions& o) {
    return Engine::create(o);
  }
};

/// Services built from an options record of their own, which they do not keep.
struct OwnOptionsTraits {
  static constexpr bool required = true;
  static constexpr bool completion = true;
  template <typename Arg>
  static providers::ProviderOptions keep(const Arg&) {
    return {};
  }
};

template <typename Traits>
PyHostedProvider<Traits> make(typename Traits::Arg options) {
  auto built = Traits::create(engine_options(options));
  if (!built) llm_error_to_py_err(built.error()).raise();
  return PyHostedProvider<Traits>{std::move(*built), Traits::keep(options)};
}

template <typename Traits>
std::string model_id(const PyHostedProvider<Traits>& self) {
  return self.inner->model_id();
}

template <typename Traits>
std::string repr(const PyHostedProvider<Traits>& self) {
  return std::string(Traits::name) + "(model_id='" + self.inner->model_id() + "')";
}

template <typename Traits>
Awaitable<std::expected<PyCompletionResponse, llm::VornexError>> complete(
    const PyHostedProvider<Traits>& self, std::vector<PyChatMessage> messages,
    std::optional<PyCompletionOptions> options) {
  return class_complete(self.inner, messages, options);
}

template <typename Traits>
nb::object stream(const PyHostedProvider<Traits>& self, std::vector<PyChatMessage> messages,
                  std::optional<PyCompletionOptions> options) {
  return py_stream_with_model(self.inner, build_completion_request(messages, options), nb::none());
}

template <typename Traits>
nb::object with_retry_config(const PyHostedProvider<Traits>& self, PyRetryConfig config) {
  return new_class_object(
      PyHostedProvider<Traits>{self.inner->with_retry_config(config.value), self.kept});
}

template <typename Traits>
nb::object http_client(const PyHostedProvider<Traits>& self) {
  return make_http_client_handle(self.inner->http_client());
}

// --- the services
// ---------------------------------------------------------------------------------

/// Speech through the OpenAI speech endpoint; the task owns the request copy and the provider.
Awaitable<std::expected<PyAudioResult, llm::VornexError>> text_to_speech(
    const PyHostedProvider<struct OpenAiTraits>& self, PySpeechRequest request);

/// OpenAI chat completions are `CompletionModel.openai`'s; this class carries the provider's other
/// operations.
struct OpenAiTraits : SharedOptionsEngine<providers::openai::OpenAiProvider> {
  static constexpr bool completion = false;
  static constexpr const char* name = "OpenAiProvider";
  static constexpr const char* doc =
      "OpenAiProvider(*, options=None)\n--\n\n"
      "An OpenAI provider for text-to-speech and other compute capabilities.\n\n"
      "For LLM chat completions, use [`CompletionModel.openai`] instead. This class wraps the "
      "engine's\n"
      "OpenAI provider directly and exposes its capabilities other than completion.\n\n"
      "Set ``base_url`` on the options to aim it at an OpenAI-compatible service.";
};

Awaitable<std::expected<PyAudioResult, llm::VornexError>> text_to_speech(
    const PyHostedProvider<OpenAiTraits>& self, PySpeechRequest request) {
  return {engine_call<&OpenAiTraits::Engine::text_to_speech, PyAudioResult>(
      self.inner, std::move(request.value))};
}

struct AnthropicTraits : SharedOptionsEngine<providers::AnthropicProvider> {
  static constexpr const char* name = "AnthropicProvider";
  static constexpr const char* doc =
      "AnthropicProvider(*, options=None)\n--\n\n"
      "An Anthropic Messages API provider.\n\n"
      "This is the standalone class form of `CompletionModel.anthropic(...)`. Both wrap the same\n"
      "engine provider; use whichever reads better.\n\n"
      "Example::\n\n"
      "    from vornex import AnthropicProvider, ProviderOptions, ChatMessage\n"
      "    provider = AnthropicProvider(options=ProviderOptions(api_key=\"sk-ant-...\"))\n"
      "    response = await provider.complete([ChatMessage.user(\"Hello!\")])\n";
};

struct GeminiTraits : SharedOptionsEngine<providers::GeminiProvider> {
  static constexpr const char* name = "GeminiProvider";
  static constexpr const char* doc =
      "GeminiProvider(*, options=None)\n--\n\n"
      "A Google Gemini provider.\n\n"
      "This is the standalone class form of `CompletionModel.gemini(...)`. Both wrap the same\n"
      "engine provider; use whichever reads better.\n\n"
      "Example::\n\n"
      "    from vornex import GeminiProvider, ProviderOptions, ChatMessage\n"
      "    provider = GeminiProvider(options=ProviderOptions(api_key=\"...\"))\n"
      "    response = await provider.complete([ChatMessage.user(\"Hello!\")])\n";
};

/// A service of the hosted table; its given base URL is honoured (a gateway must never be
/// bypassed).
template <const char* Service, const char* Name, const char* Doc>
struct HostedTraits : SharedOptionsTraits {
  using Engine = providers::openai::HostedProvider;
  static constexpr const char* name = Name;
  static constexpr const char* doc = Doc;
  static constexpr const char* service = Service;
  static constexpr bool embeddings = std::string_view(Service) == "together" ||
                                     std::string_view(Service) == "fireworks" ||
                                     std::string_view(Service) == "cohere";
  static llm::Result<std::shared_ptr<Engine>> create(const providers::ProviderOptions& o) {
    return Engine::create(Service, o);
  }
};

#define VORNEX_HOSTED(ID, SERVICE, CLASS, SENTENCE, FACTORY)                    \
  constexpr char k##ID##Service[] = SERVICE;                                    \
  constexpr char k##ID##Name[] = CLASS;                                         \
  constexpr char k##ID##Doc[] =                                                 \
      CLASS "(*, options=None)\n--\n\n" SENTENCE                                \
            "\n\nStandalone class form of `CompletionModel." FACTORY "(...)`."; \
  using ID##Traits = HostedTraits<k##ID##Service, k##ID##Name, k##ID##Doc>;

VORNEX_HOSTED(Mistral, "mistral", "MistralProvider", "A Mistral AI provider.", "mistral")
VORNEX_HOSTED(OpenRouter, "openrouter", "OpenRouterProvider",
              "An OpenRouter provider \u2014 gives unified access to 400+ models.", "openrouter")
VORNEX_HOSTED(Groq, "groq", "GroqProvider",
              "A Groq provider \u2014 ultra-fast LPU inference for popular open models.", "groq")
VORNEX_HOSTED(Together, "together", "TogetherProvider",
              "A Together AI provider for chat completions and embeddings.", "together")
VORNEX_HOSTED(DeepSeek, "deepseek", "DeepSeekProvider", "A DeepSeek provider.", "deepseek")
VORNEX_HOSTED(Fireworks, "fireworks", "FireworksProvider",
              "A Fireworks AI provider for chat completions and embeddings.", "fireworks")
VORNEX_HOSTED(Perplexity, "perplexity", "PerplexityProvider",
              "A Perplexity provider \u2014 web-grounded chat with citations.", "perplexity")
VORNEX_HOSTED(Xai, "xai", "XaiProvider", "An xAI (Grok) provider.", "xai")
VORNEX_HOSTED(Cohere, "cohere", "CohereProvider",
              "A Cohere provider for chat completions and embeddings.", "cohere")
#undef VORNEX_HOSTED

struct AzureTraits : OwnOptionsTraits {
  using Engine = providers::openai::AzureOpenAiProvider;
  using Arg = PyAzureOptions;
  static constexpr const char* name = "AzureOpenAiProvider";
  static constexpr const char* doc =
      "AzureOpenAiProvider(*, options)\n--\n\n"
      "An Azure OpenAI Service provider.\n\n"
      "Standalone class form of `CompletionModel.azure(...)`. Requires\n"
      "`resource_name` and `deployment_name` on [`AzureOptions`].\n\n"
      "Example::\n\n"
      "    provider = AzureOpenAiProvider(options=AzureOptions(\"my-resource\", \"gpt-4o\"))\n";
  static llm::Result<std::shared_ptr<Engine>> create(providers::openai::AzureOptions o) {
    return Engine::create(std::move(o));
  }
};

struct BedrockTraits : OwnOptionsTraits {
  using Engine = providers::openai::HostedProvider;
  using Arg = PyBedrockOptions;
  static constexpr const char* name = "BedrockProvider";
  static constexpr const char* doc =
      "BedrockProvider(*, options)\n--\n\n"
      "An AWS Bedrock provider.\n\n"
      "Standalone class form of `CompletionModel.bedrock(...)`. Requires\n"
      "``region`` on [`BedrockOptions`].";
  static llm::Result<std::shared_ptr<Engine>> create(providers::openai::BedrockOptions o) {
    return Engine::create_bedrock(std::move(o));
  }
};

/// The embedding model of the service named by `Traits` (together, fireworks, cohere), from the
/// kept options.
template <typename Traits>
nb::object embedding_model(const PyHostedProvider<Traits>& self) {
  auto built = providers::openai::OaiEmbeddingModel::create_compat(Traits::service, self.kept);
  if (!built) llm_error_to_py_err(built.error()).raise();
  return create_embedding_model_object(std::move(*built));
}

template <typename Traits, typename = void>
struct HasEmbeddings : std::false_type {};
template <typename Traits>
struct HasEmbeddings<Traits, std::void_t<decltype(Traits::embeddings)>>
    : std::bool_constant<Traits::embeddings> {};

}  // namespace

template <typename Traits>
struct PyClass<PyHostedProvider<Traits>> {
  static constexpr const char* name = Traits::name;
  static constexpr const char* doc = Traits::doc;
  static void declare(nb::class_<PyHostedProvider<Traits>>& cls) {
    if constexpr (Traits::required) {
      bind::constructor<&make<Traits>>(cls, nb::kw_only(), nb::arg("options"));
    } else {
      bind::constructor<&make<Traits>>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
    }
    constexpr bool anthropic = std::is_same_v<Traits, AnthropicTraits>;
    if constexpr (Traits::completion) {
      bind::getter<&model_id<Traits>>(cls, "model_id");
      // Only the Anthropic class documents its two calls; the others leave them bare.
      bind::method<&complete<Traits>>(
          cls, "complete", nb::arg("messages"), nb::arg("options").none() = nb::none(),
          anthropic ? "Perform a chat completion.\n\nArgs:\n    messages: A list of ChatMessage "
                      "objects.\n"
                      "    options: Optional [`CompletionOptions`] for sampling parameters,\n"
                      "        tools, and response format.\n\nReturns:\n"
                      "    A CompletionResponse with content, model, tool_calls, usage, etc."
                    : "");
      bind::method<&stream<Traits>>(
          cls, "stream", nb::arg("messages"), nb::arg("options").none() = nb::none(),
          anthropic ? "Stream a chat completion as an async iterator.\n\nArgs:\n"
                      "    messages: A list of ChatMessage objects.\n"
                      "    options: Optional [`CompletionOptions`] for sampling parameters,\n"
                      "        tools, and response format.\n\nReturns:\n"
                      "    A [`CompletionStream`] that yields chunks via ``async for``."
                    : "");
    }
    if constexpr (HasEmbeddings<Traits>::value) {
      bind::method<&embedding_model<Traits>>(
          cls, "embedding_model",
          "An `EmbeddingModel` of this service, built from the same options.");
    }
    if constexpr (std::is_same_v<Traits, OpenAiTraits>) {
      bind::method<&text_to_speech>(
          cls, "text_to_speech", nb::arg("request").none(),
          "Synthesize speech from text.\n\nArgs:\n    request: A [`SpeechRequest`] with text and "
          "optional voice/model.\n\nReturns:\n    An [`AudioResult`] with audio clips, timing, "
          "cost, and metadata.");
    }
    bind::method<&with_retry_config<Traits>>(
        cls, "with_retry_config", nb::arg("config"),
        anthropic ? "Set the provider-level default retry config.\n\n"
                    "Returns a new provider sharing the same HTTP client and other\n"
                    "settings, with the given retry config applied. Pipeline / workflow /\n"
                    "step / call scopes can override this; if all are unset, this is the\n"
                    "fallback."
                  : "Set the provider-level default retry config.");
    bind::method<&http_client<Traits>>(
        cls, "http_client",
        anthropic ? "Return an opaque handle to the underlying HTTP client.\n\n"
                    "Escape hatch for power users who need to issue raw HTTP requests\n"
                    "(custom headers, endpoints not yet covered by Vornex's typed\n"
                    "surface, debugging) while reusing the same connection pool, TLS\n"
                    "config, and timeouts as this provider."
                  : "Return an opaque handle to the underlying HTTP client.");
    if constexpr (Traits::completion) bind::method<&repr<Traits>>(cls, "__repr__");
  }
};

namespace {
template <typename Traits>
Addition entry() {
  return {Traits::name, &class_getter<PyHostedProvider<Traits>>};
}

const bool registered = register_additions({
    entry<OpenAiTraits>(),
    entry<AnthropicTraits>(),
    entry<GeminiTraits>(),
    entry<OpenRouterTraits>(),
    entry<GroqTraits>(),
    entry<TogetherTraits>(),
    entry<MistralTraits>(),
    entry<DeepSeekTraits>(),
    entry<FireworksTraits>(),
    entry<PerplexityTraits>(),
    entry<XaiTraits>(),
    entry<CohereTraits>(),
    entry<AzureTraits>(),
    entry<BedrockTraits>(),
});
}  // namespace

}  // namespace vornex::py
