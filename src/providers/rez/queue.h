// The rez queue client: submit a job, poll its status at a fixed interval within a budget, fetch
// its output, and turn HTTP failures into typed errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/compute.h"
#include "providers/rez/records.h"
#include "runtime/time.h"
#include "serde/json_value.h"

namespace vornex::providers::rez {

/// What a queue request needs of its provider. The key goes only to `base_url`'s origin.
struct Connection {
  std::string api_key;   // empty: no Authorization header
  std::string base_url;  // the queue root, no trailing "/"
  http::SharedHttpClient client;
};

/// A finished job: its output, the last status reply as JSON, and where the time went.
struct PollOutcome {
  json::Value output;
  json::Value metadata;
  llm::RequestTiming timing;
};

/// Model ids are URL paths by design, but may not hold "..", "?", "#", whitespace or control
/// characters; an invalid-input error otherwise.
llm::Result<void> check_model_id(std::string_view model);
/// Request ids go into a path: letters, digits, "-", "_" and "." only (not ".." alone), at most
/// 256 characters.
bool valid_request_id(std::string_view id);

/// "{base}/{model}/requests/{id}" followed by `suffix` ("/status", "/cancel" or "").
std::string job_url(const Connection& c, std::string_view model, std::string_view request_id,
                    std::string_view suffix);

/// `given` when it lies on the configured origin (scheme, host and port of `base_url`), else
/// `built`: a URL the service returns is never followed with the key elsewhere.
std::string same_origin_or(const Connection& c, const std::optional<std::string>& given,
                           std::string built);

/// POST {base}/{model}[?rez_webhook=...] with the input as the JSON body.
rt::awaitable<llm::Result<QueueSubmitResponse>> queue_submit(Connection c, std::string model,
                                                             json::Value input,
                                                             std::optional<std::string> webhook);

/// GET a status URL and read the reply.
rt::awaitable<llm::Result<StatusResponse>> queue_status(Connection c, std::string url);

/// PUT {base}/{model}/requests/{id}/cancel: success on 2xx and on 400 (already finished).
rt::awaitable<llm::Result<void>> queue_cancel(Connection c, std::string model,
                                              std::string request_id);

/// Waits `interval` before each status request, at most `max_iterations` of them, until the job
/// completes, then fetches its output. Failure and cancellation states of the service end the
/// wait with the compute errors "job failed" and "job cancelled".
rt::awaitable<llm::Result<PollOutcome>> poll_until_complete(Connection c, rt::Duration interval,
                                                            std::string model,
                                                            std::string request_id,
                                                            std::optional<std::string> status_url,
                                                            std::optional<std::string> response_url,
                                                            std::uint32_t max_iterations);

/// Submits `request` and waits for it (polling the URLs the submission reply gave, when they are
/// on the configured origin); the result carries the new handle and no cost.
rt::awaitable<llm::Result<llm::ComputeResult>> run_job(Connection c, rt::Duration interval,
                                                       llm::ComputeRequest request,
                                                       std::uint32_t max_iterations);

/// Copies each entry of a `parameters` object into `input`, replacing entries of the same key;
/// any other `parameters` adds nothing.
void merge_parameters(json::Value& input, const json::Value& parameters);

/// The service's status text as a job status ("IN_QUEUE", "IN_PROGRESS", "COMPLETED", and the
/// terminal "FAILED"/"ERROR" and "CANCELLED"/"CANCELED"); an unknown text is Queued, logged.
llm::JobStatus job_status_of(const StatusResponse& reply);

}  // namespace vornex::providers::rez
