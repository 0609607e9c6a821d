// The LLM error type: fourteen kinds with fixed message texts, and the provider-HTTP helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornex::llm {

/// The kind tag; the numbering is fixed because callers switch on it.
enum class ErrorKind : std::uint16_t {
  Auth = 0,
  RateLimit = 1,
  Timeout = 2,
  Provider = 3,
  ProviderHttp = 4,
  Validation = 5,
  ContentPolicy = 6,
  Unsupported = 7,
  Serialization = 8,
  Request = 9,
  Completion = 10,
  Compute = 11,
  Media = 12,
  Tool = 13,
};

/// The details of a provider's failed HTTP answer.
struct ProviderHttpError {
  std::string provider;
  std::uint16_t status = 0;
  std::string endpoint;
  std::optional<std::string> request_id;
  std::optional<std::string> detail;
  std::string raw_body;
  std::optional<std::uint64_t> retry_after_ms;
  bool operator==(const ProviderHttpError&) const = default;
};

struct CompletionFailure {
  enum class Kind : std::uint8_t { NoContent, ModelNotFound, InvalidResponse, Stream };
  Kind kind = Kind::NoContent;
  std::string text;  // the model name for ModelNotFound, the reason otherwise
  bool operator==(const CompletionFailure&) const = default;
};

struct ComputeFailure {
  enum class Kind : std::uint8_t { JobFailed, JobCancelled, QuotaExceeded };
  Kind kind = Kind::JobCancelled;
  std::string text;
  std::optional<std::string> detail;  // JobFailed only; never shown
  bool retryable = false;             // JobFailed only: may succeed when submitted again
  bool operator==(const ComputeFailure&) const = default;
};

struct MediaFailure {
  enum class Kind : std::uint8_t { InvalidMedia, MediaTooLarge };
  Kind kind = Kind::InvalidMedia;
  std::string text;
  std::optional<std::string> detail;  // InvalidMedia only; never shown
  std::uint64_t size = 0;             // MediaTooLarge only
  std::uint64_t max = 0;              // MediaTooLarge only
  bool operator==(const MediaFailure&) const = default;
};

namespace error {

struct Auth {
  std::string message;
};
struct RateLimit {
  std::optional<std::uint64_t> retry_after_ms;
};
struct Timeout {
  std::uint64_t elapsed_ms = 0;
};
struct Provider {
  std::string provider;
  std::string message;
  std::optional<std::uint16_t> status;
};
/// Boxed so that every error stays small; copies copy the record.
struct ProviderHttp {
  std::unique_ptr<ProviderHttpError> record;
  explicit ProviderHttp(ProviderHttpError r)
      : record(std::make_unique<ProviderHttpError>(std::move(r))) {}
  ProviderHttp(const ProviderHttp& o) : record(std::make_unique<ProviderHttpError>(*o.record)) {}
  ProviderHttp(ProviderHttp&&) noexcept = default;
  ProviderHttp& operator=(const ProviderHttp& o) {
    record = std::make_unique<ProviderHttpError>(*o.record);
    return *this;
  }
  ProviderHttp& operator=(ProviderHttp&&) noexcept = default;
};
struct Validation {
  std::string message;
  std::optional<std::string> detail;  // never shown
};
struct ContentPolicy {
  std::string message;
};
struct Unsupported {
  std::string message;
};
struct Serialization {
  std::string message;
};
struct Request {
  std::string message;
  std::optional<std::string> source;  // the text of the underlying error; never shown
};
struct Tool {
  std::string message;
  std::optional<std::string> detail;  // never shown
};

}  // namespace error

/// The error of every fallible model-layer operation.
class VornexError {
 public:
  // Alternatives in tag order: index() == kind number.
  using Data = std::variant<error::Auth, error::RateLimit, error::Timeout, error::Provider,
                            error::ProviderHttp, error::Validation, error::ContentPolicy,
                            error::Unsupported, error::Serialization, error::Request,
                            CompletionFailure, ComputeFailure, MediaFailure, error::Tool>;

  template <class Alternative>
  requires std::is_constructible_v<Data, Alternative&&> VornexError(Alternative&& data)
      : data_(std::forward<Alternative>(data)) {}  // NOLINT: each kind is an error

  static VornexError auth(std::string message) { return error::Auth{std::move(message)}; }
  static VornexError rate_limit(std::optional<std::uint64_t> retry_after_ms) {
    return error::RateLimit{retry_after_ms};
  }
  static VornexError timeout(std::uint64_t elapsed_ms) { return error::Timeout{elapsed_ms}; }
  static VornexError provider(std::string provider, std::string message,
                              std::optional<std::uint16_t> status = {}) {
    return error::Provider{std::move(provider), std::move(message), status};
  }
  static VornexError provider_http(ProviderHttpError record) {
    return error::ProviderHttp(std::move(record));
  }
  static VornexError validation(std::string message) {
    return error::Validation{std::move(message), {}};
  }
  static VornexError serialization(std::string message) {
    return error::Serialization{std::move(message)};
  }
  static VornexError request(std::string message) { return error::Request{std::move(message), {}}; }
  static VornexError content_policy(std::string message) {
    return error::ContentPolicy{std::move(message)};
  }
  static VornexError unsupported(std::string message) {
    return error::Unsupported{std::move(message)};
  }
  static VornexError tool(std::string message) { return error::Tool{std::move(message), {}}; }

  ErrorKind kind() const { return static_cast<ErrorKind>(data_.index()); }
  const Data& data() const { return data_; }

  /// The record of a ProviderHttp error, else null.
  const ProviderHttpError* provider_http() const;

  /// The message text users read (the display form).
  std::string message() const;

 private:
  Data data_;
};

/// The tail of a ProviderHttp message: the detail, or the first 200 characters of the body,
/// then " (request-id=...)" when an id is known.
std::string format_provider_http_tail(std::string_view raw_body,
                                      const std::optional<std::string>& detail,
                                      const std::optional<std::string>& request_id);

/// True when the retry decorator should try the failed call again.
bool is_retryable(const VornexError& error);

/// The wait a provider asked for, for the kinds that carry one (RateLimit, ProviderHttp).
std::optional<std::uint64_t> retry_after_ms(const VornexError& error);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// The most of a response body kept in `raw_body`.
inline constexpr std::size_t kRawBodyLimit = 4096;

/// Milliseconds from the first Retry-After header when it holds a non-negative decimal number.
std::optional<std::uint64_t> parse_retry_after_header(const HttpHeaders& headers);

/// The request id of a response: x-rez-request-id, then x-request-id, then request-id.
std::optional<std::string> extract_request_id(const HttpHeaders& headers);

/// The error message inside a JSON error body ("detail", "message", "error", "error.message").
std::optional<std::string> error_detail_from_body(std::string_view body);

/// The ProviderHttp error of a failed answer; the stored body is cut to 4096 bytes at a
/// character boundary, the detail taken from the whole body. The endpoint is kept as
/// base::display_url shows it: without user information, query or fragment.
VornexError provider_http_error_from_response(std::string provider, std::string_view endpoint,
                                              std::uint16_t status, const HttpHeaders& headers,
                                              std::string_view body);

/// The ProviderHttp error of a failed streamed answer whose body was not read.
VornexError provider_http_error_from_status(std::string provider, std::string_view endpoint,
                                            std::uint16_t status, const HttpHeaders& headers);

}  // namespace vornex::llm
