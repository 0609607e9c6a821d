// Azure OpenAI URLs, headers and chat calls.
#include "providers/openai/azure.h"

#include "base/url.h"
#include "providers/common/api_key.h"
#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "providers/openai/chat_call.h"
#include "providers/openai/request_body.h"

namespace vornex::providers::openai {

namespace {
// Sends chat calls to one Azure OpenAI deployment whose URL is fixed when the provider is created.
// create resolves the key, checks the options and builds that URL; build_request then reuses it
// for each call and adds the key header and JSON body. do_complete and do_stream differ in the
// flag they give the body builder and in the shared helper that takes over, complete_chat or
// stream_chat. Calls leave the provider's members unchanged, and a new retry setting goes onto a
// copy.
constexpr std::string_view kTarget = "vornex_llm::providers::azure";
}

llm::Result<std::shared_ptr<AzureOpenAiProvider>> AzureOpenAiProvider::create(
    AzureOptions options) {
  // Resolved first, so a key error is reported before any problem with the names.
  auto key = resolve_api_key("azure", options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  std::string origin;
  // A given base URL takes precedence, and the resource name is then neither checked nor used.
  if (options.base_url) {
    origin = std::move(*options.base_url);
  } else {
    // The resource name becomes the host the key is sent to: only a plain label will do.
    if (!is_host_label(options.resource_name)) {
      return std::unexpected(llm::VornexError::validation(
          "Azure resource name must be lower-case letters, digits and hyphens, got '" +
          options.resource_name + "'"));
    }
    // The resource "my-res" gives the host "my-res.openai.azure.com".
    origin = "https://" + options.resource_name + std::string(kAzureHostSuffix);
  }
  if (options.deployment_name.empty())
    return std::unexpected(llm::VornexError::validation("Azure deployment name is empty"));
  // The deployment goes into the path; "." or ".." would be normalised away, sending the
  // request and its key to another path of the service.
  if (auto checked = check_path_id("Azure deployment name", options.deployment_name); !checked)
    return std::unexpected(std::move(checked.error()));
  if (options.model) {
    return std::unexpected(llm::VornexError::validation(
        "AzureOptions.model is refused: the deployment picks the model"));
  }
  const std::string version =
      options.api_version ? *options.api_version : std::string(kDefaultAzureApiVersion);
  // The name and version are encoded separately, so a "?" or "&" inside either stays part of its
  // value. A deployment "chat" with the default version ends in
  // "openai/deployments/chat/chat/completions?api-version=2025-04-01-preview".
  std::string url =
      base::join_url(origin, "openai/deployments/" + base::percent_encode(options.deployment_name) +
                                 "/chat/completions?api-version=" + base::percent_encode(version));
  // With an empty key no key header is sent, so there is no credential to warn about.
  if (!key->empty()) warn_if_plaintext_credential("azure", url);
  // The deployment name is moved only now, after the URL has been built from it.
  return std::make_shared<AzureOpenAiProvider>(std::move(*key), std::move(options.deployment_name),
                                               std::move(url), build_http_client());
}

std::shared_ptr<AzureOpenAiProvider> AzureOpenAiProvider::with_retry_config(
    core::RetryConfig config) const {
  // The copy keeps the key, URL and client; callers that hold the original go on with its old
  // retry setting.
  auto copy = std::make_shared<AzureOpenAiProvider>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

llm::Result<http::HttpRequest> AzureOpenAiProvider::build_request(const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = url_;
  if (!api_key_.empty()) request.headers.emplace_back("api-key", api_key_);
  return with_json_body(std::move(request), body);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> AzureOpenAiProvider::do_complete(
    llm::CompletionRequest request) {
  auto http_request = build_request(build_azure_request_body(request, false));
  // A request that cannot be built ends the call here, before anything is sent.
  if (!http_request) return failed<llm::CompletionResponse>(std::move(http_request.error()));
  // A model named in the request does not change where the call goes, as the URL already names the
  // deployment. It is only handed to the helper, with the deployment name in its place when none
  // is set.
  return complete_chat(
      ChatEndpoint{client_, "azure", kTarget}, std::move(*http_request), ReplyMapping::OpenAi,
      request.model ? *request.model : deployment_,
      RequestNote{"Azure OpenAI completion request", {{"deployment", deployment_}}});
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> AzureOpenAiProvider::do_stream(
    llm::CompletionRequest request) {
  // The flag asks for a streaming body, and must match the helper used below, which reads the
  // reply as a stream.
  auto http_request = build_request(build_azure_request_body(request, true));
  if (!http_request) return failed<llm::ChunkStreamPtr>(std::move(http_request.error()));
  return stream_chat(ChatEndpoint{client_, "azure", kTarget}, std::move(*http_request),
                     ReplyMapping::OpenAi, request.model ? *request.model : deployment_,
                     RequestNote{"Azure OpenAI streaming request", {{"deployment", deployment_}}});
}

}  // namespace vornex::providers::openai
