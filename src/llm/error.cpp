// Message texts of the LLM error type, the retry decision and the provider-HTTP error builders.
#include "llm/error.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/url.h"
#include "base/utf8.h"
#include "serde/serde.h"

namespace vornex::llm {

namespace {

// Turns the error variant into display text, decides whether a failed call is worth repeating, and
// builds ProviderHttp errors from HTTP answers. The builder gathers request id, detail, shortened
// body and requested wait into one record; the message, the retry decision and the wait lookup
// later read that record, not the response. Overload merges one lambda per alternative into a
// single visitor, so a variant alternative without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string completion_text(const CompletionFailure& f) {
  switch (f.kind) {
    case CompletionFailure::Kind::NoContent:
      return "model returned no content";
    case CompletionFailure::Kind::ModelNotFound:
      return "model not found: " + f.text;
    case CompletionFailure::Kind::InvalidResponse:
      return "invalid response: " + f.text;
    case CompletionFailure::Kind::Stream:
      return "stream error: " + f.text;
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

std::string compute_text(const ComputeFailure& f) {
  switch (f.kind) {
    case ComputeFailure::Kind::JobFailed:
      return "job failed: " + f.text;
    case ComputeFailure::Kind::JobCancelled:
      return "job cancelled";
    case ComputeFailure::Kind::QuotaExceeded:
      return "quota exceeded: " + f.text;
  }
  return {};
}

std::string media_text(const MediaFailure& f) {
  switch (f.kind) {
    case MediaFailure::Kind::InvalidMedia:
      return "invalid media: " + f.text;
    case MediaFailure::Kind::MediaTooLarge:
      return "media too large: " + std::to_string(f.size) + " bytes (max " + std::to_string(f.max) +
             ")";
  }
  return {};
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string cut_raw_body(std::string body) {
  if (body.size() <= kRawBodyLimit) return body;
  // Cutting at a character boundary avoids leaving half a multi-byte character. If a three-byte
  // character starts at offset 4095, keep is 4095, and a 5000-byte body reports 905 truncated
  // bytes. The note is added after the cut, so the result can be longer than the limit.
  const std::size_t keep = base::utf8::floor_boundary(body, kRawBodyLimit);
  const std::size_t cut = body.size() - keep;
  body.resize(keep);
  body += " ... [truncated " + std::to_string(cut) + " bytes]";
  return body;
}

}  // namespace

// The pointer refers into this error, so it must not outlive it or be used after the error is
// assigned to.
const ProviderHttpError* VornexError::provider_http() const {
  const auto* http = std::get_if<error::ProviderHttp>(&data_);
  return http ? http->record.get() : nullptr;
}

std::string VornexError::message() const {
  return std::visit(
      Overload{
          [](const error::Auth& e) { return "authentication failed: " + e.message; },
          [](const error::RateLimit& e) {
            std::string text = "rate limited";
            if (e.retry_after_ms)
              text += ": retry after " + std::to_string(*e.retry_after_ms) + "ms";
            return text;
          },
          [](const error::Timeout& e) {
            return "timed out after " + std::to_string(e.elapsed_ms) + "ms";
          },
          [](const error::Provider& e) { return e.provider + " error: " + e.message; },
          [](const error::ProviderHttp& e) {
            const ProviderHttpError& r = *e.record;
            return r.provider + " HTTP " + std::to_string(r.status) + " at " + r.endpoint + ": " +
                   format_provider_http_tail(r.raw_body, r.detail, r.request_id);
          },
          [](const error::Validation& e) { return "invalid input: " + e.message; },
          [](const error::ContentPolicy& e) { return "content policy violation: " + e.message; },
          [](const error::Unsupported& e) { return "unsupported: " + e.message; },
          [](const error::Serialization& e) { return "serialization error: " + e.message; },
          [](const error::Request& e) { return "request failed: " + e.message; },
          [](const CompletionFailure& f) { return "completion error: " + completion_text(f); },
          [](const ComputeFailure& f) { return "compute error: " + compute_text(f); },
          [](const MediaFailure& f) { return "media error: " + media_text(f); },
          [](const error::Tool& e) { return "tool error: " + e.message; },
      },
      data_);
}

std::string format_provider_http_tail(std::string_view raw_body,
                                      const std::optional<std::string>& detail,
                                      const std::optional<std::string>& request_id) {
  // A detail that is present wins even when it is empty; the body is used only when there is none.
  std::string tail = detail ? *detail : std::string(base::utf8::prefix_chars(raw_body, 200));
  if (request_id) tail += " (request-id=" + *request_id + ")";
  return tail;
}

// Kinds not listed fall to the default and are not retried, so a new kind needs its own case here
// to be repeated.
bool is_retryable(const VornexError& error) {
  switch (error.kind()) {
    case ErrorKind::RateLimit:
    case ErrorKind::Timeout:
    case ErrorKind::Request:
      return true;
    case ErrorKind::Provider: {
      const auto& status = std::get<error::Provider>(error.data()).status;
      // A missing status counts as retryable; with one, 500 passes and 499 does not.
      return !status || *status >= 500;
    }
    case ErrorKind::ProviderHttp: {
      const std::uint16_t status = error.provider_http()->status;
      // 429 means too many requests, which can pass with time, so it is retried although other 4xx
      // answers are not.
      return status == 429 || status >= 500;
    }
    case ErrorKind::Compute: {
      const auto& f = std::get<ComputeFailure>(error.data());
      // The flag counts only for JobFailed; a cancelled job or an exceeded quota is final whatever
      // it says.
      return f.kind == ComputeFailure::Kind::JobFailed && f.retryable;
    }
    default:
      return false;
  }
}

// An empty result means only that no wait was given, not that the error is final.
std::optional<std::uint64_t> retry_after_ms(const VornexError& error) {
  if (const auto* rate = std::get_if<error::RateLimit>(&error.data())) return rate->retry_after_ms;
  if (const auto* http = error.provider_http()) return http->retry_after_ms;
  return std::nullopt;
}

// True when `s` is a plain decimal number: digits with an optional fraction and exponent, no sign.
bool is_unsigned_decimal(std::string_view s) {
  // digits counts both sides of the point together, so "5." and ".5" pass while "." fails.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as the unit in "5s" or a trailing space, makes the text invalid.
  return i == s.size();
}

std::optional<std::uint64_t> parse_retry_after_header(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "retry-after")) continue;
    // Only the first Retry-After counts; an HTTP date or any other text gives no delay.
    std::string_view text = value;
    bool negative = false;
    // The sign is taken off here because from_chars does not accept a leading plus. Only one is
    // removed, so "+-5" fails the check below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // This check also keeps out "inf" and "nan", which from_chars would read as numbers.
    if (!is_unsigned_decimal(text)) return std::nullopt;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an infinite wait, which is refused.
      const auto e = text.find_first_of("eE");
      // from_chars reports both directions with the same code, so the exponent's sign tells them
      // apart: "1e-400" becomes zero, "1e400" gives no delay.
      const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
      if (!tiny) return std::nullopt;
      seconds = 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    // Tested before the sign, so "-0" gives 0 while "-1" gives no delay.
    if (seconds == 0) return 0;  // zero of either sign
    if (negative) return std::nullopt;
    // Fractions of a millisecond are dropped: "1.5" gives 1500 and "0.0004" gives 0.
    const double ms = std::trunc(seconds * 1000.0);
    // A product of 2^64 or more, infinity included, saturates here because the cast below would be
    // undefined for it.
    if (!(ms < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
  }
  return std::nullopt;
}

std::optional<std::string> extract_request_id(const HttpHeaders& headers) {
  // The names form the outer loop, so preference beats header order: an x-request-id is returned
  // even when a request-id header comes before it.
  for (std::string_view wanted : {"x-rez-request-id", "x-request-id", "request-id"}) {
    for (const auto& [name, value] : headers) {
      if (iequals(name, wanted)) return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> error_detail_from_body(std::string_view body) {
  // The system's reader bounds nesting, so a hostile body cannot exhaust the stack.
  auto parsed = serde::parse_json_text(body);
  // Text that is not JSON, or whose top level is an array or a plain value, gives no detail.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& doc = *parsed;
  for (const char* key : {"detail", "message"}) {
    // A value of another type is passed over without ending the search: {"detail": 5, "message":
    // "busy"} gives "busy".
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  auto error = doc.find("error");
  if (error == doc.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  // The nested form is tried last: {"error": {"message": "busy"}} gives "busy".
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  return std::nullopt;
}

VornexError provider_http_error_from_response(std::string provider, std::string_view endpoint,
                                              std::uint16_t status, const HttpHeaders& headers,
                                              std::string_view body) {
  // The detail and the stored body both come from this decoded text, so the limit and the
  // truncated count apply to its bytes, not to those received.
  std::string text = base::utf8::decode_lossy(body);
  ProviderHttpError record;
  record.provider = std::move(provider);
  record.status = status;
  // Errors are shown and logged: no user information or query (either can carry a secret).
  record.endpoint = base::display_url(endpoint);
  record.request_id = extract_request_id(headers);
  // This must come before the next statement, which moves the text away. It also needs the whole
  // body, since JSON cut at the limit would no longer parse.
  record.detail = error_detail_from_body(text);
  record.raw_body = cut_raw_body(std::move(text));
  record.retry_after_ms = parse_retry_after_header(headers);
  return VornexError::provider_http(std::move(record));
}

VornexError provider_http_error_from_status(std::string provider, std::string_view endpoint,
                                            std::uint16_t status, const HttpHeaders& headers) {
  // An empty body is not valid JSON, so detail stays unset and raw_body empty; status, request id
  // and wait are still recorded.
  return provider_http_error_from_response(std::move(provider), endpoint, status, headers, {});
}

}  // namespace vornex::llm
