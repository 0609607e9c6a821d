// The rez provider: construction, compute jobs and chat completions.
#include "providers/rez/provider.h"

#include <utility>

#include "base/url.h"
#include "providers/common/api_key.h"
#include "providers/common/call_span.h"
#include "providers/common/cost.h"
#include "providers/common/http_error.h"
#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "providers/openai/chat_call.h"
#include "providers/openai/request_body.h"
#include "providers/openai/response_map.h"
#include "providers/rez/llm.h"
#include "runtime/in_span.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers::rez {
namespace {

// Serves compute jobs and chat completions over HTTP. create() settles the connection, endpoint
// and transport, and the job and chat methods then only read that state. Job methods check their
// input and hand over to the queue functions. A completion resolves a route, which decides both
// path and body format, then obtains its JSON either as a queue job or with one synchronous POST,
// and both ways meet again where the reply is parsed. Streams use the synchronous root whatever
// the transport. Errors travel back as unexpected values.
constexpr std::string_view kTarget = "vornex::providers::rez";
// Counts status requests, not seconds. One poll interval is slept before each request, so 300 at
// the default 1 s allows at least five minutes, and a 2 s interval at least ten.
constexpr std::uint32_t kComputeBudget = 300;
constexpr std::string_view kChatPath = "/openrouter/router/openai/v1/chat/completions";

void warn(std::string_view message) {
  log::event(log::Level::Warn, kTarget, message);
}

/// Request ids of handles from Python go into a path, so they are checked like the service's.
llm::Result<void> check_handle(const llm::JobHandle& job) {
  if (!valid_request_id(job.id)) {
    return std::unexpected(llm::VornexError::validation(
        "job id may hold only letters, digits, \"-\", \"_\" and \".\""));
  }
  // The model becomes part of the path too, under the same rule that queue_submit applies. Slashes
  // are allowed, so "a/b" passes while "a/../b" is refused.
  return check_model_id(job.model);
}

}  // namespace

llm::Result<std::shared_ptr<RezProvider>> RezProvider::create(RezOptions options) {
  // A key that cannot be resolved ends construction before anything else is built. An empty key is
  // a valid outcome: the senders test for it and then leave out the Authorization header.
  auto key = resolve_api_key("rez", options.api_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto p = std::make_shared<RezProvider>();
  p->connection_.api_key = std::move(*key);
  p->connection_.base_url =
      options.base_url ? std::move(*options.base_url) : std::string(kDefaultQueueUrl);
  p->connection_.client = build_http_client();
  p->sync_base_url_ =
      options.sync_base_url ? std::move(*options.sync_base_url) : std::string(kDefaultSyncUrl);
  p->model_ = options.model ? std::move(*options.model) : std::string(kDefaultModel);
  // Set even when the transport stays Sync, because poll_interval() reads it for compute jobs as
  // well.
  p->transport_.poll_interval = options.poll_interval.value_or(std::chrono::seconds(1));
  if (options.endpoint) {
    p->endpoint_.kind = *options.endpoint;
    // These two families run as queue jobs and take the enterprise flag; the OpenAI-style kinds
    // keep the Sync default.
    bool queued = *options.endpoint == LlmEndpointKind::OpenRouter ||
                  *options.endpoint == LlmEndpointKind::AnyLlm;
    if (queued) {
      p->endpoint_.enterprise = options.enterprise;
      p->transport_.kind = LlmTransport::Kind::Queue;
    }
  } else if (options.enterprise) {
    // Reached only when no endpoint was chosen, where the default would be OpenAiChat. The switch
    // changes the request body the service receives, so it is logged and not made silently.
    warn(
        "rez: OpenAI-compat endpoints have no enterprise variant; promoting to "
        "AnyLlm{enterprise:true}, body format will switch to prompt+system_prompt");
    p->endpoint_ = {LlmEndpointKind::AnyLlm, true};
    p->transport_.kind = LlmTransport::Kind::Queue;
  }
  p->auto_route_modality_ = options.auto_route_modality;
  // Without a key there is no credential to expose. Both roots are tested because queue calls go
  // to base_url while direct completions and streams go to sync_base_url_.
  if (!p->connection_.api_key.empty()) {
    warn_if_plaintext_credential("rez", p->connection_.base_url);
    warn_if_plaintext_credential("rez", p->sync_base_url_);
  }
  return p;
}

std::shared_ptr<RezProvider> RezProvider::with_retry_config(core::RetryConfig config) const {
  // The member-wise copy leaves this provider unchanged, so holders of the old pointer keep their
  // retry settings. The config is held as shared const data, so later copies can share it without
  // affecting each other.
  auto copy = std::make_shared<RezProvider>(*this);
  copy->retry_ = std::make_shared<const core::RetryConfig>(config);
  return copy;
}

// --- compute jobs
// ----------------------------------------------------------------------------------

rt::awaitable<llm::Result<llm::JobHandle>> RezProvider::submit(llm::ComputeRequest request) {
  // The model is passed as a copy because the log event and the handle below still need it; input
  // and webhook are not used again and are moved.
  llm::Result<QueueSubmitResponse> submitted = co_await queue_submit(
      connection_, request.model, std::move(request.input), std::move(request.webhook));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  VX_EVENT(Debug, kTarget, "rez compute job submitted",
           {{"request_id", submitted->request_id}, {"model", request.model}});
  // The handle keeps only id and model, not the URLs of the submit reply, so status(), result()
  // and cancel() rebuild their addresses from these two. The time is the local clock after the
  // service accepted the job.
  co_return llm::JobHandle{std::move(submitted->request_id), "rez", std::move(request.model),
                           serde::Timestamp::now()};
}

rt::awaitable<llm::Result<llm::JobStatus>> RezProvider::status(llm::JobHandle job) {
  // The check has to come before job_url, which appends id and model to the path as they are.
  if (llm::Result<void> ok = check_handle(job); !ok) co_return std::unexpected(ok.error());
  std::string url = job_url(connection_, job.model, job.id, "/status");
  llm::Result<StatusResponse> reply = co_await queue_status(connection_, std::move(url));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A job that failed is still a successful call here, with the failure inside the JobStatus.
  // result() returns an error for the same job.
  co_return job_status_of(*reply);
}

rt::awaitable<llm::Result<llm::ComputeResult>> RezProvider::result(llm::JobHandle job) {
  if (llm::Result<void> ok = check_handle(job); !ok) co_return std::unexpected(ok.error());
  // A handle carries no service URLs, hence the two nullopt arguments. Timing starts at this call
  // and not at submission, and even a finished job costs one interval because polling sleeps
  // first.
  llm::Result<PollOutcome> outcome = co_await poll_until_complete(
      connection_, poll_interval(), job.model, job.id, std::nullopt, std::nullopt, kComputeBudget);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  llm::ComputeResult r;
  r.job = std::move(job);
  r.output = std::move(outcome->output);
  r.timing = outcome->timing;
  r.metadata = std::move(outcome->metadata);
  co_return r;
}

rt::awaitable<llm::Result<void>> RezProvider::cancel(llm::JobHandle job) {
  if (llm::Result<void> ok = check_handle(job); !ok) co_return std::unexpected(ok.error());
  // Success means that the service took the request or answered 400, which queue_cancel reads as
  // already completed. It does not prove that the job has stopped.
  llm::Result<void> done = co_await queue_cancel(connection_, job.model, job.id);
  co_return done;
}

rt::awaitable<llm::Result<llm::ComputeResult>> RezProvider::run(llm::ComputeRequest request) {
  // Unlike submit() followed by result(), this path can poll the URLs given in the submit reply.
  // It needs no handle check, since queue_submit checks the model and the returned id.
  llm::Result<llm::ComputeResult> r =
      co_await run_job(connection_, poll_interval(), std::move(request), kComputeBudget);
  co_return r;
}

// --- chat completions
// --------------------------------------------------------------------------------

namespace {

// Polls allowed for a completion on the queue transport, at least three minutes at the default 1 s
// interval. Direct calls do not use it.
constexpr std::uint32_t kLlmBudget = 180;

llm::VornexError embeddings_route() {
  return llm::VornexError::unsupported(
      "rez: the embeddings endpoint serves embeddings, not completions or streams");
}

LlmRoute configured_route(const LlmEndpoint& e) {
  // The cast carries over the bare number, so LlmRoute::Kind must list the families in the same
  // order as LlmEndpointKind. Reordering one enum alone would select a different route without a
  // compile error.
  return LlmRoute{static_cast<LlmRoute::Kind>(e.kind), e.kind == LlmEndpointKind::AnyLlm,
                  e.enterprise};
}

std::uint64_t since_ms(std::chrono::steady_clock::time_point start) {
  return elapsed_ms(start);
}

}  // namespace

rt::awaitable<llm::Result<llm::CompletionResponse>> RezProvider::do_complete(
    llm::CompletionRequest request) {
  // Read before the request is moved into complete_in_span below.
  const std::string model = request.model.value_or(model_);
  log::Span span = open_complete_span(kTarget, "rez", model);
  const auto start = std::chrono::steady_clock::now();
  auto work = complete_in_span(std::move(request));
  llm::Result<llm::CompletionResponse> response = co_await rt::in_span(span, std::move(work));
  if (response) {
    // Prefers the total measured by the transport over the local clock. For a queue job that total
    // starts when polling starts, so the time spent submitting is not in it. Failed calls record
    // no completion.
    const std::optional<std::uint64_t> total =
        response->timing ? response->timing->total_ms : std::nullopt;
    record_completion(span, *response, total.value_or(since_ms(start)));
  }
  co_return response;
}

rt::awaitable<llm::Result<llm::CompletionResponse>> RezProvider::complete_in_span(
    llm::CompletionRequest request) {
  const std::string model = request.model.value_or(model_);
  const auto start = std::chrono::steady_clock::now();
  // The messages can take part in the choice of route, so the embeddings test looks at the
  // resolved route and not at the configured endpoint. It stops the call before a body is built or
  // sent.
  const LlmRoute route =
      resolve_route(configured_route(endpoint_), auto_route_modality_, request.messages);
  if (route.kind == LlmRoute::Kind::OpenAiEmbeddings) co_return std::unexpected(embeddings_route());
  const std::string path = route_path(route);
  json::Value body = build_llm_body(model_, request, route);
  VX_EVENT(Debug, kTarget, "rez completion request", {{"endpoint", path}});
  json::Value reply;
  llm::RequestTiming timing;
  if (transport_.kind == LlmTransport::Kind::Queue) {
    // The route path stands in the place of a compute model id: it is joined to the queue root,
    // passes check_model_id, and is used again below to build the polling addresses.
    llm::Result<QueueSubmitResponse> submitted =
        co_await queue_submit(connection_, path, std::move(body), std::nullopt);
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    llm::Result<PollOutcome> outcome = co_await poll_until_complete(
        connection_, transport_.poll_interval, path, submitted->request_id, submitted->status_url,
        submitted->response_url, kLlmBudget);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    reply = std::move(outcome->output);
    timing = outcome->timing;
  } else {
    http::HttpRequest http_request;
    http_request.method = http::HttpMethod::Post;
    http_request.url = base::join_url(sync_base_url_, path);
    auto prepared = with_json_body(std::move(http_request), body);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (!connection_.api_key.empty()) {
      prepared->headers.emplace_back("Authorization", "Key " + connection_.api_key);
    }
    // Kept as a copy because the request is moved into send() and the HTTP error below still needs
    // the address.
    std::string url = prepared->url;
    http::HttpResult<http::HttpResponse> sent =
        co_await connection_.client->send(std::move(*prepared));
    if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
    // 401 and 429 are picked out before the general range test, so that callers get an
    // authentication error or a rate limit with its retry delay instead of a plain HTTP error.
    if (sent->status == 401)
      co_return std::unexpected(llm::VornexError::auth("authentication failed"));
    if (sent->status == 429) {
      co_return std::unexpected(
          llm::VornexError::rate_limit(parse_retry_after_header(sent->headers)));
    }
    // A view into the response body, not a copy, so it may be used only while sent is alive.
    std::string_view text(reinterpret_cast<const char*>(sent->body.data()), sent->body.size());
    if (sent->status < 200 || sent->status > 299) {
      co_return std::unexpected(
          provider_http_error_from_response("rez", url, sent->status, sent->headers, text));
    }
    serde::Result<json::Value> parsed = serde::parse_json_text(text);
    // A 2xx reply whose body is not JSON counts as an invalid completion, not as a transport
    // error.
    if (!parsed) {
      co_return std::unexpected(
          llm::CompletionFailure{llm::CompletionFailure::Kind::InvalidResponse,
                                 llm::VornexError::serialization(parsed.error().text()).message()});
    }
    reply = std::move(*parsed);
    // A direct call cannot separate waiting from running, so the same elapsed time is stored twice
    // and the first field stays empty. For example, 840 ms gives {empty, 840, 840}. The clock
    // started on entry, so building the body is included.
    std::uint64_t elapsed = since_ms(start);
    timing = llm::RequestTiming{std::nullopt, elapsed, elapsed};
  }
  llm::Result<llm::CompletionResponse> response = parse_llm_response(route, model, reply);
  if (!response) co_return response;
  // Cleared first, so the cost is either the one computed from the token counts or absent, never a
  // value left by the parser.
  response->cost = std::nullopt;
  if (response->usage) {
    response->cost =
        completion_cost(model, response->usage->prompt_tokens, response->usage->completion_tokens);
  }
  response->timing = timing;
  // Callers see the model name they asked for, or the default, whatever the parsed reply held.
  response->model = model;
  co_return response;
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> RezProvider::do_stream(
    llm::CompletionRequest request) {
  const std::string model = request.model.value_or(model_);
  const LlmRoute route =
      resolve_route(configured_route(endpoint_), auto_route_modality_, request.messages);
  if (route.kind == LlmRoute::Kind::OpenAiEmbeddings) co_return std::unexpected(embeddings_route());
  const BodyFormat format = body_format(route);
  // There is no queue branch here: a provider set to the Queue transport still streams from the
  // synchronous root.
  std::string url = base::join_url(sync_base_url_, route_path(route));
  json::Value body = build_llm_body(model_, request, route);
  // Prompt routes select streaming by path, the other formats by a flag in the body. Both changes
  // must be made before the URL is copied and the body serialized below.
  if (format == BodyFormat::Prompt)
    url += "/stream";
  else
    body["stream"] = true;
  http::HttpRequest http_request;
  http_request.method = http::HttpMethod::Post;
  http_request.url = url;
  auto prepared = with_json_body(std::move(http_request), body);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Added before the formats part ways, so both the chat path and the direct path carry the key.
  if (!connection_.api_key.empty()) {
    prepared->headers.emplace_back("Authorization", "Key " + connection_.api_key);
  }
  // Chat replies are left to the shared OpenAI streaming code, which receives the finished
  // request. The status checks further down apply to the other two formats only.
  if (format == BodyFormat::Chat) {
    openai::ChatEndpoint endpoint{connection_.client, "rez", kTarget};
    openai::RequestNote note{"rez streaming request", {}};
    note.fields.emplace_back("model", model);
    llm::Result<llm::ChunkStreamPtr> opened =
        co_await openai::stream_chat(std::move(endpoint), std::move(*prepared),
                                     openai::ReplyMapping::Compat, model, std::move(note));
    co_return opened;
  }
  http::HttpResult<http::HttpStreamingResponse> sent =
      co_await connection_.client->send_streaming(std::move(*prepared));
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  if (sent->status == 401)
    co_return std::unexpected(llm::VornexError::auth("authentication failed"));
  if (sent->status == 429) {
    co_return std::unexpected(
        llm::VornexError::rate_limit(parse_retry_after_header(sent->headers)));
  }
  // The error is built from status and headers alone, because the body is still an unread stream.
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(
        provider_http_error_from_status("rez", url, sent->status, sent->headers));
  }
  // The stream object takes over the response body, so the connection's data outlives this call.
  if (format == BodyFormat::Responses) co_return responses_stream(std::move(sent->body));
  co_return prompt_stream(std::move(sent->body));
}

}  // namespace vornex::providers::rez
