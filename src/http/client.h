// The HTTP client interface: the records that cross it and the configuration of a client.
//
// Transport only: every HTTP status comes back as a response and the caller decides what it
// means; transport failures, time-outs included, are an `HttpError`. No retries, no redirects,
// no body parsing.
#pragma once

#include "runtime/waiter.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornex::http {

using Bytes = std::vector<std::uint8_t>;
/// (name, value) pairs in order; a name may occur more than once.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
/// (key, value) pairs in order, unencoded.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch };

/// "GET", "POST", "PUT", "DELETE" or "PATCH".
std::string_view method_name(HttpMethod method);

/// The largest body `send` keeps by default: a server that sends an endless or huge body gets
/// an error once this much has arrived instead of filling memory until the time-out.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{64} << 20;

/// One request; moved into `send` or `send_streaming`.
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;        // absolute; may already carry a query string
  HttpHeaders headers;    // sent in order, every occurrence of a name
  QueryPairs query;       // form-encoded and appended to the URL's query in order
  std::optional<Bytes> body;  // sent unchanged; no header is added for it
  /// The most body bytes `send` reads; a longer body fails the request with an `HttpError`
  /// (see `body_too_large_text`). Streams are read piece by piece and ignore it.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

/// The text of the `HttpError` for a body longer than `limit` bytes.
std::string body_too_large_text(std::uint64_t limit);

/// A fully read response. `headers` have lower-case names; a value with a byte outside tab and
/// 0x20..0x7E reads as empty.
struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  Bytes body;
};

/// A response body as text, invalid UTF-8 replaced by U+FFFD (base::utf8::decode_lossy's rule).
std::string body_text(const Bytes& body);

/// A failure while a streamed body was read: only its text is of use.
struct HttpBodyError {
  std::string message;
  const std::string& display() const { return message; }
};

/// The body of a streamed response: an owned stream of byte chunks (their boundaries carry no
/// meaning) or one error item; the end of the stream is the end of the body. Movable to another
/// task; dropping it abandons the request.
class HttpBodyStream {
 public:
  using Item = std::expected<Bytes, HttpBodyError>;

  /// What produces the items; each client implements its own.
  class Source {
   public:
    virtual ~Source() = default;
    /// The next item, or nullopt at the end; not called again after nullopt or an error item.
    virtual rt::awaitable<std::optional<Item>> next() = 0;
  };

  HttpBodyStream() = default;
  explicit HttpBodyStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  /// The next chunk or error, or nullopt once the body has ended (also after an error item and
  /// on an empty stream).
  rt::awaitable<std::optional<Item>> next();

 private:
  std::unique_ptr<Source> source_;
  bool done_ = false;
};

/// A response whose head has arrived; nothing of the body has been read yet.
struct HttpStreamingResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  HttpBodyStream body;
};

/// The settings of a client. Copied freely.
struct HttpClientConfig {
  /// Limit on one whole request, from the start of connecting until the body is read (streams
  /// included); none means no limit.
  std::optional<std::chrono::nanoseconds> request_timeout = std::chrono::seconds(60);
  /// Limit on establishing the TCP/TLS connection; none means no limit.
  std::optional<std::chrono::nanoseconds> connect_timeout = std::chrono::seconds(10);
  /// The User-Agent of every request; none means the library's own default.
  std::optional<std::string> user_agent;

  /// Neither time-out and no user agent: for endpoints that hold a connection open.
  static HttpClientConfig unlimited() { return {std::nullopt, std::nullopt, std::nullopt}; }

  /// "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }"
  std::string debug() const;

  bool operator==(const HttpClientConfig&) const = default;
};

/// A request that got no answer: it could not be built or sent, the connection failed, a time-out
/// struck or the body passed its limit. Every status is an answer, never this error.
struct HttpError {
  std::string text;  // what went wrong
  /// "request failed: " and the text: the model layer's request error shows the same.
  std::string message() const { return "request failed: " + text; }
  bool operator==(const HttpError&) const = default;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

/// The one HTTP interface of the system. Shared through `std::shared_ptr`, used from any thread
/// by many tasks at once. Each send is an independent operation that may be awaited on any worker
/// and abandoned at any time (cancelling it abandons the request and frees its connection).
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  /// A developer-oriented description of the client.
  virtual std::string debug() const = 0;

  /// Sends the request and reads the whole body. Every status is a success here.
  virtual rt::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) = 0;

  /// Sends the request and returns as soon as the response head has arrived; body failures
  /// arrive as items of the body stream, never as an error of this call.
  virtual rt::awaitable<HttpResult<HttpStreamingResponse>> send_streaming(HttpRequest request) = 0;

  /// The configuration the client was built with.
  virtual const HttpClientConfig& config() const = 0;
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

}  // namespace vornex::http
