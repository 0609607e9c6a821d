// The table of hosted services and their providers.
#include "providers/openai/hosted.h"

#include "providers/common/api_key.h"
#include "providers/common/url.h"

namespace vornex::providers::openai {

namespace {

// Holds a constant table of services, one row each, and builds providers from those rows. Both
// factory methods find their row by name and hand it to build, which resolves the key, applies the
// caller's overrides and wraps a compatible core with a new HTTP client. Providers keep a pointer
// to their row rather than a copy, which works because the table has static storage and is never
// modified.
constexpr HostedService kServices[] = {
    {"openrouter", "https://openrouter.ai/api/v1", "openai/gpt-4.1", true},
    {"groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", true},
    {"together", "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo", true},
    {"mistral", "https://api.mistral.ai/v1", "mistral-large-latest", true},
    {"deepseek", "https://api.deepseek.com", "deepseek-chat", false},
    {"fireworks", "https://api.fireworks.ai/inference/v1",
     "accounts/fireworks/models/llama-v3p3-70b-instruct", true},
    {"perplexity", "https://api.perplexity.ai", "sonar-pro", false},
    {"xai", "https://api.x.ai/v1", "grok-3", true},
    {"cohere", "https://api.cohere.ai/compatibility/v1", "command-a-08-2025", false},
    {"bedrock", "", "anthropic.claude-sonnet-4-5-20250929-v1:0", true},
};

// The `base_url` argument is only the fallback, used when the options carry none. A key that can't
// be resolved ends the call before any configuration or client is made.
llm::Result<std::shared_ptr<HostedProvider>> build(const HostedService& service,
                                                   ProviderOptions options, std::string base_url) {
  auto key = resolve_api_key(service.name, options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  OpenAiCompatConfig config;
  config.provider_name = std::string(service.name);
  // Only the presence of the override is tested, so a base URL that is present but empty still
  // replaces the service's own.
  config.base_url = options.base_url ? std::move(*options.base_url) : std::move(base_url);
  config.api_key = std::move(*key);
  config.default_model =
      options.model ? std::move(*options.model) : std::string(service.default_model);
  config.supports_model_listing = service.supports_model_listing;
  // Has to run before the configuration is moved into the core below. With an empty key there is
  // no credential to warn about.
  if (!config.api_key.empty()) warn_if_plaintext_credential(config.provider_name, config.base_url);
  return std::make_shared<HostedProvider>(
      service, OpenAiCompatProvider(std::move(config), build_http_client()));
}

}  // namespace

std::span<const HostedService> hosted_services() {
  return kServices;
}

const HostedService* find_hosted_service(std::string_view name) {
  for (const auto& service : kServices) {
    // The comparison is exact and case-sensitive: "groq" finds its row, "Groq" falls through to
    // null.
    if (service.name == name) return &service;
  }
  return nullptr;
}

llm::Result<std::shared_ptr<HostedProvider>> HostedProvider::create(std::string_view name,
                                                                    ProviderOptions options) {
  const HostedService* service = find_hosted_service(name);
  // Bedrock has a row but is refused here with the same error as an unknown name, because its
  // endpoint can't be formed without a region.
  if (service == nullptr || service->name == "bedrock") {
    return std::unexpected(
        llm::VornexError::unsupported("unknown hosted provider: " + std::string(name)));
  }
  return build(*service, std::move(options), std::string(service->base_url));
}

llm::Result<std::shared_ptr<HostedProvider>> HostedProvider::create_bedrock(
    BedrockOptions options) {
  // The region becomes part of a host name the key is sent to: only a plain label will do.
  if (!options.options.base_url && !is_host_label(options.region)) {
    // With a caller's base URL the region goes unchecked, since build then drops the host name
    // formed from it.
    return std::unexpected(llm::VornexError::validation(
        "bedrock region must be lower-case letters, digits and hyphens, got '" + options.region +
        "'"));
  }
  // The lookup result is dereferenced without a test, so the table must keep a row named exactly
  // "bedrock". Moving the shared options out leaves `region`, a separate member, intact for the
  // host name.
  return build(*find_hosted_service("bedrock"), std::move(options.options),
               "https://bedrock-runtime." + options.region + ".amazonaws.com/v1");
}

std::shared_ptr<HostedProvider> HostedProvider::with_retry_config(core::RetryConfig config) const {
  auto copy = std::make_shared<HostedProvider>(*this);
  // Set on the copy before anyone else can see it; the provider this was called on keeps its own
  // retry configuration.
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

}  // namespace vornex::providers::openai
