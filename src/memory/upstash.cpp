// The Upstash REST memory backend.
#include "memory/upstash.h"

#include <fmt/format.h>

#include "base/url.h"
#include "base/utf8.h"
#include "http/platform_client.h"
#include "runtime/log.h"

namespace vornex::memory {

namespace {

// Sends each memory command as a JSON array in one HTTP POST and turns the JSON reply into the
// types a remote::Session returns. A session method calls UpstashBackend::command, which encodes
// the arguments, has post send them and unwraps the reply envelope; the session then gives the
// bare `result` value to the converter that fits its return type. Sessions hold nothing but a
// reference to the backend, so they share its URL, token and client.
constexpr std::string_view kTarget = "vornex_memory_valkey::upstash";

/// One reply of the service: `result` (null when absent) and `error`.
struct UpstashReply {
  json::Value result;
  std::optional<std::string> error;
};

}  // namespace
}  // namespace vornex::memory

namespace vornex::memory {
namespace {

// Both fields are defaulted because a reply may carry just one of them: {"result":"OK"} parses
// with no error set.
constexpr auto serde_schema(serde::tag_t<UpstashReply>) {
  return serde::record<UpstashReply>("UpstashReply",
                                     serde::field("result", &UpstashReply::result).defaulted(),
                                     serde::field("error", &UpstashReply::error).defaulted());
}

// Used for request bodies and error texts. The replace handler writes invalid UTF-8 as U+FFFD;
// under the library's default handler dump would throw.
std::string compact(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

MemoryStoreError backend(std::string m) {
  return MemoryStoreError::backend(std::move(m));
}

// Null means no value and stays distinct from an empty string. Other kinds are not converted: the
// number 5 fails with "expected string|null, got 5".
Result<std::optional<std::string>> optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::unexpected(backend("Upstash: expected string|null, got " + compact(v)));
}

// A null reply counts as an empty list, but a null inside the array is an error, and one bad
// element discards what was collected before it.
Result<std::vector<std::string>> string_list(const json::Value& v) {
  if (v.is_null()) return std::vector<std::string>();
  if (!v.is_array()) return std::unexpected(backend("Upstash: expected array, got " + compact(v)));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) return std::unexpected(backend("Upstash: unexpected null in string array"));
    if (!e.is_string())
      return std::unexpected(backend("Upstash: expected string in array, got " + compact(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Keeps one slot per element so that positions survive: ["a",null,"b"] gives three entries, the
// middle one empty.
Result<std::vector<std::optional<std::string>>> optional_string_list(const json::Value& v) {
  if (v.is_null()) return std::vector<std::optional<std::string>>();
  if (!v.is_array()) return std::unexpected(backend("Upstash: expected array, got " + compact(v)));
  std::vector<std::optional<std::string>> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null())
      out.emplace_back();
    else if (e.is_string())
      out.emplace_back(e.get<std::string>());
    else
      return std::unexpected(
          backend("Upstash: expected string|null in mget array, got " + compact(e)));
  }
  return out;
}

Result<std::uint64_t> count(const json::Value& v) {
  if (!v.is_number())
    return std::unexpected(backend("Upstash: expected number, got " + compact(v)));
  // The parser stores non-negative integers as unsigned; a value held as signed passes by the sign
  // test. So 3 is accepted, while -1 and 2.0 are refused instead of being wrapped or truncated by
  // the get below.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return std::unexpected(
        backend(fmt::format("Upstash: number {} is not a valid u64", compact(v))));
  return v.get<std::uint64_t>();
}

}  // namespace

// A missing prefix becomes the default, while one given as an empty string is kept. Slashes are
// trimmed before the plaintext check, so the check and the requests see the same URL.
UpstashBackend::UpstashBackend(std::string rest_url, std::string rest_token,
                               std::optional<std::string> prefix, http::SharedHttpClient client)
    : remote::Backend(prefix.value_or(std::string(remote::kDefaultPrefix)), kTarget),
      rest_url_(std::move(rest_url)),
      rest_token_(std::move(rest_token)),
      client_(std::move(client)) {
  while (!rest_url_.empty() && rest_url_.back() == '/') rest_url_.pop_back();
  if (!client_) {
    http::HttpClientConfig config;
    config.request_timeout = std::chrono::seconds(60);
    config.connect_timeout = std::chrono::seconds(10);
    client_ = std::make_shared<http::PlatformHttpClient>(config);
  }
  // Tied to the token because without one no Authorization header is sent.
  if (!rest_token_.empty() && base::is_plaintext_remote_url(rest_url_))
    VX_WARN(kTarget,
            "the Upstash token is sent without encryption to {} (the URL is http, not https)",
            base::url_host(rest_url_));
}

rt::awaitable<Result<std::string>> UpstashBackend::post(std::string url, std::string body) {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  // An empty token is no token: no auth header at all.
  if (!rest_token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + rest_token_);
  request.body = http::Bytes(body.begin(), body.end());
  auto response = co_await client_->send(std::move(request));
  if (!response)
    co_return std::unexpected(backend("Upstash HTTP error: " + response.error().message()));
  // Copied out before the status test because the error text quotes the body too, decoded lossily
  // since it need not be valid UTF-8.
  std::string text(response->body.begin(), response->body.end());
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(backend(
        fmt::format("Upstash {} error: {}", response->status, base::utf8::decode_lossy(text))));
  co_return text;
}

namespace {
// GET with k becomes ["GET","k"]: each argument is an element of its own, so spaces inside one
// cannot split it.
std::string command_json(const remote::Command& command) {
  json::Value array = json::Value::array();
  for (const auto& arg : command) array.push_back(arg);
  return compact(array);
}
}  // namespace

rt::awaitable<Result<json::Value>> UpstashBackend::command(remote::Command command) {
  std::string body = command_json(command);
  auto text = co_await post(rest_url_, std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A body that does not parse as the envelope is a serialization error, unlike transport, status
  // and command failures, which are backend errors.
  auto reply = serde::from_json_text<UpstashReply>(*text);
  if (!reply) co_return std::unexpected(MemoryStoreError::serialization(reply.error()));
  // Tested for presence, not content, and before the result is used, so a 2xx reply that carries
  // an error still fails.
  if (reply->error) co_return std::unexpected(backend("Upstash command error: " + *reply->error));
  co_return std::move(reply->result);
}

namespace {

/// Each command one request; replies read from their JSON `result`.
class UpstashSession final : public remote::Session {
 public:
  explicit UpstashSession(UpstashBackend& backend) : backend_(backend) {}

  rt::awaitable<Result<std::optional<std::string>>> text(remote::Command command,
                                                         std::string_view) override {
    auto got = co_await backend_.command(std::move(command));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return optional_string(*got);
  }

  rt::awaitable<Result<std::vector<std::string>>> texts(remote::Command command,
                                                        std::string_view) override {
    auto got = co_await backend_.command(std::move(command));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return string_list(*got);
  }

  rt::awaitable<Result<std::vector<std::optional<std::string>>>> optional_texts(
      remote::Command command, std::string_view) override {
    auto got = co_await backend_.command(std::move(command));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return optional_string_list(*got);
  }

  rt::awaitable<Result<std::uint64_t>> count(remote::Command command, std::string_view) override {
    auto got = co_await backend_.command(std::move(command));
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Qualified because inside the class the plain name finds this member, not the free converter.
    co_return memory::count(*got);
  }

  rt::awaitable<Result<bool>> done(remote::Command command, std::string_view) override {
    auto got = co_await backend_.command(std::move(command));
    if (!got) co_return std::unexpected(std::move(got.error()));
    auto n = memory::count(*got);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A reply of 0 or 2 gives false, while null, text or a negative number has already failed in
    // the conversion.
    co_return *n == 1;
  }

 private:
  UpstashBackend& backend_;  // a session lives within one operation of its backend
};

}  // namespace

// Succeeds without contacting the service. The session refers back to this backend, which must
// therefore outlive it.
rt::awaitable<Result<std::unique_ptr<remote::Session>>> UpstashBackend::open() {
  co_return std::make_unique<UpstashSession>(*this);
}

MemoryStoreError UpstashBackend::failure(std::string_view, std::string_view text) const {
  return backend("Upstash: " + std::string(text));
}

}  // namespace vornex::memory
