// The Gemini provider's calls: check the model id, build URL and body, send, map status and answer.
#include "providers/gemini/provider.h"

#include "providers/common/call_span.h"
#include "providers/common/event_stream.h"
#include "providers/common/hosted_call.h"
#include "providers/common/url.h"
#include "providers/gemini/request.h"
#include "providers/gemini/response.h"

namespace vornex::providers {

namespace {

// Turns a completion request into a Gemini HTTP call and hands it to the shared hosted-call code.
// Both calls follow the same order: choose the model, open the log span, check the id, build URL
// and body, then send. A failure in the check or the building returns before anything is sent.
// kService carries what the shared code needs to know about Gemini, including the functions that
// read a whole answer or open a stream.
constexpr std::string_view kProvider = "gemini";
constexpr std::string_view kLogTarget = "vornex::providers::gemini";

// Works in two steps, parsing the body and then converting it; a parse error is returned as it is
// and the conversion is skipped.
llm::Result<llm::CompletionResponse> read_completion(std::string_view body) {
  auto read = read_gemini_response(body);
  if (!read) return std::unexpected(std::move(read.error()));
  return gemini_completion_response(std::move(*read));
}

// The body is moved into the returned stream, which owns it from then on; GeminiStreamState is the
// type parameter that makes the generic event stream a Gemini one.
llm::ChunkStreamPtr open_stream(http::HttpBodyStream body) {
  return std::make_unique<EventChunkStream<GeminiStreamState>>(std::move(body));
}

// The fields are filled by position, and several are plain text, so swapping two of them would
// still compile.
constexpr HostedService kService{kProvider,
                                 kLogTarget,
                                 "Gemini completion request",
                                 "Gemini streaming request",
                                 "model not found",
                                 read_completion,
                                 open_stream};

}  // namespace

llm::Result<std::shared_ptr<GeminiProvider>> GeminiProvider::create(
    const ProviderOptions& options) {
  auto settings = hosted_settings(kProvider, options, kGeminiDefaultBaseUrl, kGeminiDefaultModel);
  // Settings that cannot be resolved end here, before a provider or an HTTP client is made.
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_shared<GeminiProvider>(std::move(settings->api_key),
                                          std::move(settings->base_url), std::move(settings->model),
                                          build_http_client());
}

llm::Result<http::HttpRequest> GeminiProvider::build_http_request(std::string url,
                                                                  const json::Value& body) const {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = std::move(url);
  // The key travels in a header and not in the URL; an empty key leaves the header out altogether.
  if (!api_key_.empty()) request.headers.emplace_back("x-goog-api-key", api_key_);
  return with_json_body(std::move(request), body);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> GeminiProvider::do_complete(
    llm::CompletionRequest request) {
  // The default applies only when the request names no model. A model that is present but empty is
  // kept, and check_path_id then refuses it.
  std::string model = request.model.value_or(model_);
  log::Span span = open_complete_span(kLogTarget, kProvider, model);
  // Must come before the URL is built, since the id becomes part of it: "a/../b" is refused here
  // for its ".." segment.
  if (auto checked = check_path_id("Gemini model id", model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  std::string url = gemini_completion_url(base_url_, model);
  // url is passed as a copy because the HostedCall below still needs it.
  auto http_request = build_http_request(url, build_gemini_request_body(request));
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  HostedCall call{client_, std::move(*http_request), std::move(url), std::move(model)};
  auto work = complete_hosted(kService, std::move(call), span);
  co_return co_await std::move(work);
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> GeminiProvider::do_stream(
    llm::CompletionRequest request) {
  std::string model = request.model.value_or(model_);
  log::Span span = open_stream_span(kLogTarget, kProvider, model);
  if (auto checked = check_path_id("Gemini model id", model); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // Apart from the span, this URL and the final hand-over, the steps match do_complete; the
  // request body comes from the same builder.
  std::string url = gemini_streaming_url(base_url_, model);
  auto http_request = build_http_request(url, build_gemini_request_body(request));
  if (!http_request) co_return std::unexpected(std::move(http_request.error()));
  // Named first: gcc 12 mishandles temporaries built inside a co_await expression.
  HostedCall call{client_, std::move(*http_request), std::move(url), std::move(model)};
  auto work = stream_hosted(kService, std::move(call), span);
  co_return co_await std::move(work);
}

}  // namespace vornex::providers
