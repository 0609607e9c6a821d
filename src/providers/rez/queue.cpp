// The rez queue client.
#include "providers/rez/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "base/url.h"
#include "providers/common/http_error.h"
#include "providers/common/http_helpers.h"
#include "providers/common/url.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers::rez {
namespace {

// Runs jobs on the remote queue: submit, poll, fetch the output, cancel. queue_submit yields an id
// and optional URLs, poll_until_complete repeats queue_status until a final status and then
// fetches the result, and run_job chains the two. Requests other than cancel pass through
// send_checked, which decides about the key and maps HTTP statuses to errors. No state is kept
// between calls; the coroutines take Connection by value, so it lives as long as they do. Ids and
// models must be checked before job_url puts them into a path.
constexpr std::string_view kTarget = "vornex::providers::rez";

void note(log::Level level, std::string_view message, std::vector<log::Field> fields) {
  log::event(level, kTarget, message, fields);
}

// The view shares the body's memory and is valid only as long as the body is.
std::string_view text_of(const http::Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

/// The origin of a URL: lower-cased scheme and host, and the port (the scheme's default when
/// none is written). Empty when the URL has no "scheme://".
std::string origin_of(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  // The path, query and fragment go first, so that an "@" or ":" inside them is not taken for user
  // info or a port. With none of the three characters present, npos keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info ends at the last "@". Left in place, it would make the same host compare as a
  // different one.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host(rest);
  std::string port;
  std::size_t colon = host.rfind(':');
  // A colon inside the brackets of an IPv6 address does not start a port. In "[::1]" a "]" follows
  // the last colon, so the host stays whole; in "[::1]:8080" none follows, and the port is 8080.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  auto lower = [](std::string& s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  };
  lower(scheme);
  lower(host);
  // Depends on the scheme being lower-cased already. Schemes other than http and https get an
  // empty port, which still compares equal to itself.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

http::HttpRequest request_to(http::HttpMethod method, std::string url) {
  http::HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  return r;
}

/// Sends `request` with the key (only to the configured origin) and applies the reply check:
/// 2xx is returned, 401 and 429 become their kinds, any other status a provider HTTP error.
rt::awaitable<llm::Result<http::HttpResponse>> send_checked(Connection c,
                                                            http::HttpRequest request) {
  if (!c.api_key.empty() && origin_of(request.url) == origin_of(c.base_url)) {
    request.headers.emplace_back("Authorization", "Key " + c.api_key);
  }
  // Copied because the request is moved into send() and the error at the end names the address.
  std::string url = request.url;
  http::HttpResult<http::HttpResponse> sent = co_await c.client->send(std::move(request));
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  http::HttpResponse& response = *sent;
  // response is a reference into sent, so without the explicit move the body would be copied on
  // return.
  if (response.status >= 200 && response.status <= 299) co_return std::move(response);
  if (response.status == 401)
    co_return std::unexpected(llm::VornexError::auth("authentication failed"));
  if (response.status == 429) {
    co_return std::unexpected(
        llm::VornexError::rate_limit(parse_retry_after_header(response.headers)));
  }
  co_return std::unexpected(provider_http_error_from_response(
      "rez", url, response.status, response.headers, text_of(response.body)));
}

template <class T>
llm::Result<T> read_body(const http::Bytes& body) {
  // Text that does not fit T becomes a serialization error carrying the reader's message. With
  // json::Value as T, any valid JSON is accepted, which is how job outputs are read.
  serde::Result<T> read = serde::from_json_text<T>(text_of(body));
  if (!read) return std::unexpected(llm::VornexError::serialization(read.error().text()));
  return std::move(*read);
}

std::uint64_t ms_between(rt::Instant from, rt::Instant to) {
  // The result is unsigned, so a negative span would wrap to a huge number; equal or reversed
  // instants give 0. Fractions are cut off, so 1.9 ms gives 1.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

/// The last status reply as the result's metadata, keys in a fixed set.
json::Value metadata_of(const StatusResponse& reply) {
  json::Value out = json::Value::object();
  // Missing values are written as null instead of being left out, so a reader finds the same keys
  // for each job.
  out["error"] = reply.error ? json::Value(*reply.error) : json::Value();
  out["metrics"] = json::Value();
  if (reply.metrics) {
    json::Value metrics = json::Value::object();
    const std::optional<double>& t = reply.metrics->inference_time;
    // JSON has no NaN or infinity, so such a reading becomes null. A reply with metrics but no
    // usable time therefore gives an object holding null, while a reply without metrics gives a
    // plain null.
    metrics["inference_time"] = t && std::isfinite(*t) ? json::Value(*t) : json::Value();
    out["metrics"] = std::move(metrics);
  }
  out["queue_position"] = reply.queue_position ? json::Value(*reply.queue_position) : json::Value();
  out["response_url"] = reply.response_url ? json::Value(*reply.response_url) : json::Value();
  out["status"] = reply.status;
  return out;
}

std::uint64_t seconds_to_ms(double seconds) {
  // Fractions of a millisecond are dropped: 1.2345 s is 1234.5 ms and returns 1234.
  double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;  // negative and NaN
  // As a double this literal rounds to 2^64, the first value that no longer fits. Converting it or
  // anything larger, infinity included, would be undefined behavior, so the result is capped.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

llm::VornexError job_failed(std::string text) {
  return llm::ComputeFailure{llm::ComputeFailure::Kind::JobFailed, std::move(text)};
}
llm::VornexError job_cancelled() {
  return llm::ComputeFailure{llm::ComputeFailure::Kind::JobCancelled, {}};
}

// Shared by job_status_of and poll_until_complete, so that a single status request and the polling
// loop agree on what counts as failed.
bool is_failed(std::string_view s) {
  return s == "FAILED" || s == "ERROR";
}
bool is_cancelled(std::string_view s) {
  return s == "CANCELLED" || s == "CANCELED";
}

}  // namespace

llm::Result<void> check_model_id(std::string_view model) {
  // Two dots are refused anywhere, even in "a..b", as they could climb out of the path. "?" and
  // "#" would end the path early. Slashes pass, because ids such as "a/b" span several segments.
  bool bad = model.find("..") != std::string_view::npos ||
             std::any_of(model.begin(), model.end(), [](char ch) {
               // Plain char may be signed, and then the bytes of non-ASCII UTF-8 text would be
               // negative and count as control characters.
               auto u = static_cast<unsigned char>(ch);
               return ch == '?' || ch == '#' || u <= 0x20 || u == 0x7f;
             });
  if (!bad) return {};
  return std::unexpected(llm::VornexError::validation(
      "model id may not hold \"..\", \"?\", \"#\", whitespace or control characters"));
}

bool valid_request_id(std::string_view id) {
  // Dots are legal inside an id, but "." and ".." alone are path segments with a meaning of their
  // own. A length of 256 is accepted, 257 is not.
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_' || ch == '.';
  });
}

std::string job_url(const Connection& c, std::string_view model, std::string_view request_id,
                    std::string_view suffix) {
  // Nothing is encoded here, so callers check both parts beforehand. Model "a/b", id "7" and
  // suffix "/status" give the root followed by "/a/b/requests/7/status"; an empty suffix addresses
  // the job's result.
  std::string url = base::join_url(c.base_url, model);
  url += "/requests/";
  url += request_id;
  url += suffix;
  return url;
}

std::string same_origin_or(const Connection& c, const std::optional<std::string>& given,
                           std::string built) {
  // A URL sent by the service is followed only when it points to the configured origin; otherwise
  // the built one keeps the traffic there. The emptiness test matters because two URLs without a
  // scheme would both have the origin "" and compare equal.
  if (given && !origin_of(*given).empty() && origin_of(*given) == origin_of(c.base_url)) {
    return *given;
  }
  return built;
}

rt::awaitable<llm::Result<QueueSubmitResponse>> queue_submit(Connection c, std::string model,
                                                             json::Value input,
                                                             std::optional<std::string> webhook) {
  if (llm::Result<void> ok = check_model_id(model); !ok) co_return std::unexpected(ok.error());
  std::string url = base::join_url(c.base_url, model);
  // The webhook is itself a URL, and its own "?" or "&" would otherwise break up this query. The
  // model cannot hold a "?" after the check above, so this one starts the query.
  if (webhook) url += "?rez_webhook=" + base::percent_encode(*webhook);
  auto prepared = with_json_body(request_to(http::HttpMethod::Post, std::move(url)), input);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  llm::Result<http::HttpResponse> reply = co_await send_checked(c, std::move(*prepared));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  llm::Result<QueueSubmitResponse> read = read_body<QueueSubmitResponse>(reply->body);
  // The id will go into later paths and into job handles, so a bad one is stopped at its source.
  // If the reply could not be read, the test is skipped and the read error is returned below.
  if (read && !valid_request_id(read->request_id)) {
    co_return std::unexpected(llm::VornexError::provider(
        "rez", "the service returned a request id that is not safe in a URL"));
  }
  co_return read;
}

rt::awaitable<llm::Result<StatusResponse>> queue_status(Connection c, std::string url) {
  // Only transport, HTTP and parse errors are reported here. What the status text means is left to
  // job_status_of and the polling loop.
  http::HttpRequest request = request_to(http::HttpMethod::Get, std::move(url));
  llm::Result<http::HttpResponse> reply = co_await send_checked(c, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_body<StatusResponse>(reply->body);
}

rt::awaitable<llm::Result<void>> queue_cancel(Connection c, std::string model,
                                              std::string request_id) {
  // Sends the request itself instead of using send_checked, which would turn the 400 handled below
  // into an error. The id is not checked here, so the caller must have done that.
  std::string url = job_url(c, model, request_id, "/cancel");
  http::HttpRequest request = request_to(http::HttpMethod::Put, url);
  // No origin comparison is needed, because the URL was built on c.base_url.
  if (!c.api_key.empty()) request.headers.emplace_back("Authorization", "Key " + c.api_key);
  http::HttpResult<http::HttpResponse> sent = co_await c.client->send(std::move(request));
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  if (sent->status >= 200 && sent->status <= 299) {
    note(log::Level::Debug, "rez job cancellation requested", {{"request_id", request_id}});
    co_return llm::Result<void>{};
  }
  // Taken to mean that the job has already ended, so cancelling late or twice is not an error for
  // the caller.
  if (sent->status == 400) {
    note(log::Level::Debug, "rez job already completed, cancel is a no-op",
         {{"request_id", request_id}});
    co_return llm::Result<void>{};
  }
  co_return std::unexpected(provider_http_error_from_response("rez", url, sent->status,
                                                              sent->headers, text_of(sent->body)));
}

llm::JobStatus job_status_of(const StatusResponse& reply) {
  using K = llm::JobStatus::Kind;
  const std::string& s = reply.status;
  if (s == "IN_QUEUE") return {K::Queued, {}};
  if (s == "IN_PROGRESS") return {K::Running, {}};
  // COMPLETED alone does not mean success: a reply that also carries an error is reported as
  // failed.
  if (s == "COMPLETED")
    return reply.error ? llm::JobStatus::failed(*reply.error) : llm::JobStatus{K::Completed, {}};
  // Without an error text the status word itself becomes the message, for example "FAILED".
  if (is_failed(s)) return llm::JobStatus::failed(reply.error.value_or(s));
  if (is_cancelled(s)) return {K::Cancelled, {}};
  note(log::Level::Warn, "unknown rez queue status, treating as Queued", {{"status", s}});
  // An unknown word maps to a state that is not final, so a caller goes on asking instead of
  // giving up on a live job.
  return {K::Queued, {}};
}

rt::awaitable<llm::Result<PollOutcome>> poll_until_complete(Connection c, rt::Duration interval,
                                                            std::string model,
                                                            std::string request_id,
                                                            std::optional<std::string> status_url,
                                                            std::optional<std::string> response_url,
                                                            std::uint32_t max_iterations) {
  // The clock starts with polling, so the submit request before it is not part of any timing.
  const rt::Instant start = rt::now();
  std::optional<rt::Instant> running_since;
  std::string last_status;
  // Settled once, so all rounds ask the same address; URLs in later status replies do not change
  // it.
  const std::string status_at =
      same_origin_or(c, status_url, job_url(c, model, request_id, "/status"));
  std::uint32_t count = 0;
  for (;;) {
    if (count >= max_iterations) {
      co_return std::unexpected(llm::VornexError::provider(
          "rez",
          fmt::format("poll timeout after {} iterations ({}ms), last seen status: {}, "
                      "model: {}, request_id: {}",
                      max_iterations, ms_between(start, rt::now()),
                      last_status.empty() ? "<none received>" : last_status, model, request_id)));
    }
    ++count;
    // Comes before the first request as well, and each continue below returns through it, so no
    // status can make the loop spin without a pause.
    co_await rt::sleep_for(interval);
    llm::Result<StatusResponse> reply = co_await queue_status(c, status_at);
    // One failed status request ends the wait; this loop does not retry it. The job may still be
    // running on the service.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    last_status = reply->status;
    note(log::Level::Debug, "rez poll",
         {{"model", model},
          {"request_id", request_id},
          {"status", last_status},
          {"elapsed_ms", std::to_string(ms_between(start, rt::now()))}});
    if (last_status == "IN_QUEUE") continue;
    if (last_status == "IN_PROGRESS") {
      // Only the first sighting counts, since later rounds would stretch the queue time. The
      // moment is accurate to about one interval.
      if (!running_since) running_since = rt::now();
      continue;
    }
    if (is_failed(last_status)) {
      co_return std::unexpected(job_failed(reply->error.value_or(last_status)));
    }
    if (is_cancelled(last_status)) co_return std::unexpected(job_cancelled());
    if (last_status != "COMPLETED") {
      note(log::Level::Warn, "rez returned unexpected status",
           {{"model", model}, {"request_id", request_id}, {"status", last_status}});
      // Unknown statuses use up the budget like the others, so they end in the timeout at the
      // latest.
      continue;
    }
    if (reply->error) co_return std::unexpected(job_failed(*reply->error));

    // Taken before the output is fetched, so the download does not count towards the total.
    const rt::Instant done = rt::now();
    llm::RequestTiming timing;
    timing.total_ms = ms_between(start, done);
    // A job that starts and finishes between two polls is never seen running, and its queue time
    // stays empty.
    if (running_since) timing.queue_ms = ms_between(start, *running_since);
    // The service's own figure wins. Otherwise a total of 5000 ms with 2000 ms in the queue gives
    // 3000 ms, and with neither source the execution time stays empty.
    if (reply->metrics && reply->metrics->inference_time) {
      timing.execution_ms = seconds_to_ms(*reply->metrics->inference_time);
    } else if (timing.queue_ms) {
      timing.execution_ms =
          *timing.total_ms > *timing.queue_ms ? *timing.total_ms - *timing.queue_ms : 0;
    }
    json::Value metadata = metadata_of(*reply);
    // The result address follows the same origin rule as the status address, with the plain job
    // URL as the fallback.
    std::string result_at = same_origin_or(c, response_url, job_url(c, model, request_id, ""));
    http::HttpRequest fetch = request_to(http::HttpMethod::Get, std::move(result_at));
    llm::Result<http::HttpResponse> fetched = co_await send_checked(c, std::move(fetch));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    llm::Result<json::Value> output = read_body<json::Value>(fetched->body);
    if (!output) co_return std::unexpected(std::move(output.error()));
    co_return PollOutcome{std::move(*output), std::move(metadata), timing};
  }
}

rt::awaitable<llm::Result<llm::ComputeResult>> run_job(Connection c, rt::Duration interval,
                                                       llm::ComputeRequest request,
                                                       std::uint32_t max_iterations) {
  llm::Result<QueueSubmitResponse> submitted =
      co_await queue_submit(c, request.model, std::move(request.input), std::move(request.webhook));
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  note(log::Level::Debug, "rez compute job submitted (via run)",
       {{"request_id", submitted->request_id}, {"model", request.model}});
  // Made before polling, so its time marks the submission and not the end of the job. The id is
  // copied because polling still needs it.
  llm::JobHandle job{submitted->request_id, "rez", request.model, serde::Timestamp::now()};
  llm::Result<PollOutcome> outcome =
      co_await poll_until_complete(c, interval, request.model, submitted->request_id,
                                   submitted->status_url, submitted->response_url, max_iterations);
  // On failure or timeout only the error is returned and the handle is dropped; the job is not
  // cancelled here.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  llm::ComputeResult result;
  result.job = std::move(job);
  result.output = std::move(outcome->output);
  result.timing = outcome->timing;
  result.metadata = std::move(outcome->metadata);
  co_return result;
}

void merge_parameters(json::Value& input, const json::Value& parameters) {
  // Anything but an object, null included, leaves the input as it is.
  if (!parameters.is_object()) return;
  // Parameters win over equal keys: {"a":1} merged with {"a":2,"b":3} gives {"a":2,"b":3}. Nested
  // objects are replaced whole, not merged.
  for (const auto& [key, value] : parameters.items()) input[key] = value;
}

}  // namespace vornex::providers::rez
