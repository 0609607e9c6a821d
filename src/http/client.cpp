// The records of the HTTP client interface: method names, the body stream, the config's debug form.
#include "http/client.h"

#include "base/utf8.h"
#include "serde/debug_text.h"

namespace vornex::http {

std::string body_text(const Bytes& body) {
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  if (base::utf8::valid(bytes)) return std::string(bytes);
  return base::utf8::decode_lossy(bytes);
}

// Each name is a string literal and so ends in NUL; the curl driver relies on that when it passes
// `name.data()` to libcurl as a C string.
std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
  }
  // Reached only by a value outside the enumeration, as every enumerator returns above.
  return "GET";
}

// The limit is printed in plain bytes: the default of 64 << 20 reads as 67108864.
std::string body_too_large_text(std::uint64_t limit) {
  return "response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

rt::awaitable<std::optional<HttpBodyStream::Item>> HttpBodyStream::next() {
  // A source must not be called again after its end or an error, and a default-constructed stream
  // has none.
  if (done_ || !source_) co_return std::nullopt;
  std::optional<Item> item = co_await source_->next();
  if (!item || !item->has_value()) {
    // Ended or failed: let the source go now, which hands its connection back.
    done_ = true;
    source_.reset();
  }
  // An error item still reaches the caller once; the following call returns nullopt.
  co_return item;
}

namespace {
std::string debug_duration(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return "None";
  return "Some(" + serde::format_duration_short(*d) + ")";
}
}  // namespace

std::string HttpClientConfig::debug() const {
  std::string out = "HttpClientConfig { request_timeout: ";
  out += debug_duration(request_timeout);
  out += ", connect_timeout: ";
  out += debug_duration(connect_timeout);
  out += ", user_agent: ";
  // Quoting inside `Some(...)` keeps an agent named None distinct from an unset one.
  out += user_agent ? "Some(" + serde::debug_quoted(*user_agent) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace vornex::http
