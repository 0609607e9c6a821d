// The hosted provider classes (AnthropicProvider, GroqProvider, ...): one generic class body over the engine
// providers, stamped out per service from a table of names and docs.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/http/http_client.h"
#include "py/llm/class_util.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/models/options.h"
#include "providers/anthropic/provider.h"
#include "providers/gemini/provider.h"
#include "providers/openai/hosted.h"

namespace vornex::py {
namespace {

/// One Python class over an engine provider of type `Engine`; `Traits` names the class and builds the engine.
template <typename Traits>
struct PyHostedProvider {
  std::shared_ptr<typename Traits::Engine> inner;
  providers::ProviderOptions kept;  // the options as given, for the embedding model of some services
};

providers::ProviderOptions copy_options(const std::optional<PyProviderOptions>& options) {
  providers::ProviderOptions out;
  if (options) {
    out.api_key = options->api_key;
    out.model = options->model;
    out.base_url = options->base_url;
  }
  return out;
}

template <typename Traits>
PyHostedProvider<Traits> make(std::optional<PyProviderOptions> options) {
  providers::ProviderOptions copied = copy_options(options);
  auto built = Traits::create(copied);
  if (!built) llm_error_to_py_err(built.error()).raise();
  return PyHostedProvider<Traits>{std::move(*built), std::move(copied)};
}

template <typename Traits>
std::string model_id(const PyHostedProvider<Traits>& self) {
  return self.inner->model_id();
}

template <typename Traits>
std::string repr(const PyHostedProvider<Traits>& self) {
  return std::string(Traits::name) + "(model_id='" + self.inner->model_id() + "')";
}

using ProviderCompletion = std::expected<PyCompletionResponse, llm::VornexError>;

// The provider classes report engine errors through the module's own exception classes, unlike
// `CompletionModel.complete`, whose errors are the built-in ones.
template <typename Traits>
Awaitable<ProviderCompletion> complete(const PyHostedProvider<Traits>& self, std::vector<PyChatMessage> messages,
                                       std::optional<PyCompletionOptions> options) {
  llm::CompletionRequest request = build_completion_request(messages, options);
  auto work = [](llm::CompletionModelPtr model, llm::CompletionRequest request) -> rt::awaitable<ProviderCompletion> {
    auto outcome = co_await model->complete(std::move(request));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return PyCompletionResponse{std::move(*outcome)};
  };
  return {with_loop_context(running_loop_context(), work(self.inner, std::move(request)))};
}

template <typename Traits>
nb::object stream(const PyHostedProvider<Traits>& self, std::vector<PyChatMessage> messages,
                  std::optional<PyCompletionOptions> options) {
  return py_stream_with_model(self.inner, build_completion_request(messages, options), nb::none());
}

template <typename Traits>
nb::object with_retry_config(const PyHostedProvider<Traits>& self, PyRetryConfig config) {
  return new_class_object(PyHostedProvider<Traits>{self.inner->with_retry_config(config.value), self.kept});
}

template <typename Traits>
nb::object http_client(const PyHostedProvider<Traits>& self) {
  return make_http_client_handle(self.inner->http_client());
}

// --- the services ---------------------------------------------------------------------------------

struct AnthropicTraits {
  using Engine = providers::AnthropicProvider;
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
  static llm::Result<std::shared_ptr<Engine>> create(const providers::ProviderOptions& o) {
    return Engine::create(o);
  }
};

struct GeminiTraits {
  using Engine = providers::GeminiProvider;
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
  static llm::Result<std::shared_ptr<Engine>> create(const providers::ProviderOptions& o) {
    return Engine::create(o);
  }
};

/// A service of the hosted table; its given base URL is honoured (a gateway must never be bypassed).
template <const char* Service, const char* Name, const char* Doc>
struct HostedTraits {
  using Engine = providers::openai::HostedProvider;
  static constexpr const char* name = Name;
  static constexpr const char* doc = Doc;
  static llm::Result<std::shared_ptr<Engine>> create(const providers::ProviderOptions& o) {
    return Engine::create(Service, o);
  }
};

#define VORNEX_HOSTED(ID, SERVICE, CLASS, SENTENCE, FACTORY)                                             \
  constexpr char k##ID##Service[] = SERVICE;                                                               \
  constexpr char k##ID##Name[] = CLASS;                                                                    \
  constexpr char k##ID##Doc[] =                                                                            \
      CLASS "(*, options=None)\n--\n\n" SENTENCE "\n\nStandalone class form of `CompletionModel." FACTORY \
            "(...)`.";                                                                                     \
  using ID##Traits = HostedTraits<k##ID##Service, k##ID##Name, k##ID##Doc>;

VORNEX_HOSTED(Mistral, "mistral", "MistralProvider", "A Mistral AI provider.", "mistral")
VORNEX_HOSTED(OpenRouter, "openrouter", "OpenRouterProvider",
              "An OpenRouter provider \u2014 gives unified access to 400+ models.", "openrouter")
VORNEX_HOSTED(Groq, "groq", "GroqProvider", "A Groq provider \u2014 ultra-fast LPU inference for popular open models.",
              "groq")
VORNEX_HOSTED(Together, "together", "TogetherProvider", "A Together AI provider for chat completions and embeddings.",
              "together")
VORNEX_HOSTED(DeepSeek, "deepseek", "DeepSeekProvider", "A DeepSeek provider.", "deepseek")
VORNEX_HOSTED(Fireworks, "fireworks", "FireworksProvider",
              "A Fireworks AI provider for chat completions and embeddings.", "fireworks")
VORNEX_HOSTED(Perplexity, "perplexity", "PerplexityProvider",
              "A Perplexity provider \u2014 web-grounded chat with citations.", "perplexity")
VORNEX_HOSTED(Xai, "xai", "XaiProvider", "An xAI (Grok) provider.", "xai")
VORNEX_HOSTED(Cohere, "cohere", "CohereProvider", "A Cohere provider for chat completions and embeddings.", "cohere")
#undef VORNEX_HOSTED

}  // namespace

template <typename Traits>
struct PyClass<PyHostedProvider<Traits>> {
  static constexpr const char* name = Traits::name;
  static constexpr const char* doc = Traits::doc;
  static void declare(nb::class_<PyHostedProvider<Traits>>& cls) {
    make_final(cls);
    bind::constructor<&make<Traits>>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
    bind::getter<&model_id<Traits>>(cls, "model_id");
    bind::method<&complete<Traits>>(cls, "complete", nb::arg("messages"), nb::arg("options").none() = nb::none(),
                                    "");
    bind::method<&stream<Traits>>(cls, "stream", nb::arg("messages"), nb::arg("options").none() = nb::none(), "");
    bind::method<&with_retry_config<Traits>>(cls, "with_retry_config", nb::arg("config"),
                                             "Set the provider-level default retry config.");
    bind::method<&http_client<Traits>>(cls, "http_client", "Return an opaque handle to the underlying HTTP client.");
    bind::method<&repr<Traits>>(cls, "__repr__");
  }
};

namespace {
template <typename Traits>
Addition entry() {
  return {Traits::name, &class_getter<PyHostedProvider<Traits>>};
}

const bool registered = register_additions({
    entry<AnthropicTraits>(), entry<GeminiTraits>(), entry<OpenRouterTraits>(), entry<GroqTraits>(),
    entry<TogetherTraits>(), entry<MistralTraits>(), entry<DeepSeekTraits>(), entry<FireworksTraits>(),
    entry<PerplexityTraits>(), entry<XaiTraits>(), entry<CohereTraits>(),
});
}  // namespace

}  // namespace vornex::py
