// The OpenAI-compatible provider's requests and chat calls.
#include "providers/openai/compat_provider.h"

#include "base/url.h"
#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "providers/openai/chat_call.h"
#include "providers/openai/request_body.h"

namespace vornex::providers::openai {

namespace {
// Builds chat requests for a configurable service and passes them to the shared chat call.
// do_complete and do_stream follow one path: build the JSON body, let chat_request add the URL,
// auth, extra headers and query parameters, then hand over copies of the client and provider name.
// Failures found while preparing come back through the returned awaitable, like those of the call
// itself. The configuration is checked in create, before a provider exists.
constexpr std::string_view kTarget = "vornex_llm::providers::openai_compat";
}

llm::Result<void> validate_compat_config(const OpenAiCompatConfig& config) {
  // Only ApiKeyHeader takes its header name from the configuration; the other kinds use fixed
  // names and ignore the field.
  if (config.auth_method.kind == AuthMethod::Kind::ApiKeyHeader &&
      config.auth_method.header.empty())
    return std::unexpected(
        llm::VornexError::validation("AuthMethod.ApiKeyHeader requires api_key_header to be set"));
  return {};
}

void apply_compat_headers(http::HttpRequest& request, const OpenAiCompatConfig& config) {
  // An empty key is no key: a local server gets no auth header at all.
  const std::string& key = config.api_key;
  if (!key.empty()) {
    // With key "k1", Bearer sends "Authorization: Bearer k1", KeyPrefix "Authorization: Key k1"
    // and AzureApiKey "api-key: k1".
    switch (config.auth_method.kind) {
      case AuthMethod::Kind::Bearer:
        request.headers.emplace_back("Authorization", "Bearer " + key);
        break;
      case AuthMethod::Kind::ApiKeyHeader:
        request.headers.emplace_back(config.auth_method.header, key);
        break;
      case AuthMethod::Kind::AzureApiKey:
        request.headers.emplace_back("api-key", key);
        break;
      case AuthMethod::Kind::KeyPrefix:
        request.headers.emplace_back("Authorization", "Key " + key);
        break;
    }
  }
  // Appended, not merged: an extra header with a name already present becomes a second entry.
  for (const auto& header : config.extra_headers) request.headers.push_back(header);
  // Kept apart from request.url, so the URL copied for error messages does not show these
  // parameters.
  for (const auto& pair : config.query_params) request.query.push_back(pair);
}

// The public constructor does no checks, so this is the way to get a provider with a validated
// configuration.
llm::Result<std::shared_ptr<OpenAiCompatProvider>> OpenAiCompatProvider::create(
    OpenAiCompatConfig config, http::SharedHttpClient client) {
  if (auto valid = validate_compat_config(config); !valid) return std::unexpected(valid.error());
  // Must run before the configuration is moved into the provider.
  if (!config.api_key.empty()) warn_if_plaintext_credential(config.provider_name, config.base_url);
  return std::make_shared<OpenAiCompatProvider>(std::move(config), std::move(client));
}

std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::with_retry_config(
    core::RetryConfig config) const {
  auto copy = std::make_shared<OpenAiCompatProvider>(*this);
  // Replaces the pointer instead of changing the shared RetryConfig, so the original and its other
  // copies keep their settings. The client is still shared.
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

llm::Result<http::HttpRequest> OpenAiCompatProvider::chat_request(const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = base::join_url(config_.base_url, "chat/completions");
  auto prepared = with_json_body(std::move(request), body);
  // Headers go on only when the body was accepted; otherwise the error is returned as it is.
  if (prepared) apply_compat_headers(*prepared, config_);
  return prepared;
}

// Not a coroutine itself: the request is fully built before this returns, and the awaitable holds
// copies, so it does not depend on this provider staying alive.
rt::awaitable<llm::Result<llm::CompletionResponse>> OpenAiCompatProvider::do_complete(
    llm::CompletionRequest request) {
  const json::Value body = build_compat_chat_body(request, config_.default_model, false);
  auto http_request = chat_request(body);
  if (!http_request) return failed<llm::CompletionResponse>(std::move(http_request.error()));
  // Read back from the body so that the span and the note name the model really sent, whether the
  // request or the default supplied it.
  std::string model = body["model"].get<std::string>();
  return complete_chat(ChatEndpoint{client_, config_.provider_name, kTarget},
                       std::move(*http_request), ReplyMapping::Compat, model,
                       RequestNote{"OpenAI-compat completion request",
                                   {{"provider", config_.provider_name}, {"model", model}}});
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> OpenAiCompatProvider::do_stream(
    llm::CompletionRequest request) {
  // The last argument, true here and false in do_complete, is what asks for a streaming body.
  const json::Value body = build_compat_chat_body(request, config_.default_model, true);
  auto http_request = chat_request(body);
  if (!http_request) return failed<llm::ChunkStreamPtr>(std::move(http_request.error()));
  std::string model = body["model"].get<std::string>();
  return stream_chat(ChatEndpoint{client_, config_.provider_name, kTarget},
                     std::move(*http_request), ReplyMapping::Compat, model,
                     RequestNote{"OpenAI-compat streaming request",
                                 {{"provider", config_.provider_name}, {"model", model}}});
}

}  // namespace vornex::providers::openai
