// The Anthropic and Gemini family of the one call path, and hosted settings.
#include "providers/common/hosted_call.h"

#include "providers/common/api_key.h"
#include "providers/common/call_span.h"
#include "providers/common/cost.h"
#include "providers/common/status_error.h"
#include "providers/common/url.h"

namespace vornex::providers {

namespace {

/// The Anthropic and Gemini family: a service's table and one call's endpoint and model.
struct HostedFamily {
  // Held by value, so a running call does not depend on the caller's HostedService object.
  HostedService service;
  std::string endpoint;
  std::string model;

  void note(bool stream) const {
    debug_model_event(service.log_target,
                      stream ? service.streaming_message : service.completion_message, model);
  }
  llm::VornexError status_error(std::uint16_t status, const http::HttpHeaders& headers,
                                const http::Bytes* body) const {
    // Stays unset for a streamed answer, which keeps "no body at hand" distinct from a body that
    // was read and is empty.
    std::optional<std::string_view> text;
    if (body != nullptr)
      text = std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
    return hosted_status_error(service.provider, endpoint, status, headers, text,
                               service.stream_not_found);
  }
  llm::Result<llm::CompletionResponse> read(std::string_view body) const {
    auto response = service.read_completion(body);
    // The price follows the model named in the response, not the `model` member. It is set before
    // send_completion passes the response to record_completion; without usage, the cost stays as
    // read_completion left it.
    if (response && response->usage) {
      response->cost = completion_cost(response->model, response->usage->prompt_tokens,
                                       response->usage->completion_tokens);
    }
    return response;
  }
  llm::ChunkStreamPtr open(http::HttpBodyStream body) const {
    return service.open_stream(std::move(body));
  }
};

}  // namespace

llm::Result<HostedSettings> hosted_settings(std::string_view provider,
                                            const ProviderOptions& options,
                                            std::string_view default_base_url,
                                            std::string_view default_model) {
  auto key = resolve_api_key(provider, options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  // A base URL that is present but empty is used as given; only an absent one falls back to the
  // default.
  std::string base_url = options.base_url ? *options.base_url : std::string(default_base_url);
  // An empty key means that none is sent, so a plain-text URL exposes nothing worth a warning.
  if (!key->empty()) warn_if_plaintext_credential(provider, base_url);
  return HostedSettings{std::move(*key), std::move(base_url),
                        options.model ? *options.model : std::string(default_model)};
}

rt::awaitable<llm::Result<llm::CompletionResponse>> complete_hosted(const HostedService& service,
                                                                    HostedCall call,
                                                                    log::Span span) {
  // This function is not a coroutine itself: the service is copied and the call's parts are moved
  // into the frame of `work` before it returns. The `service` reference therefore need not outlive
  // this call, even if the result is awaited much later. The span is used twice, to record the
  // answer and to run the work inside it.
  auto work =
      send_completion(HostedFamily{service, std::move(call.endpoint), std::move(call.model)},
                      std::move(call.client), std::move(call.request), span);
  return rt::in_span(span, std::move(work));
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_hosted(const HostedService& service,
                                                              HostedCall call, log::Span span) {
  // Ownership moves into the frame as in complete_hosted. The work ends once the stream is opened,
  // so the chunks are read by the consumer after it has finished.
  auto work = send_stream(HostedFamily{service, std::move(call.endpoint), std::move(call.model)},
                          std::move(call.client), std::move(call.request), span);
  return rt::in_span(span, std::move(work));
}

}  // namespace vornex::providers
