// The Upstash REST memory backend.
#include "memory/upstash.h"

#include <fmt/format.h>

#include "base/url.h"
#include "base/utf8.h"
#include "http/platform_client.h"
#include "runtime/in_span.h"
#include "runtime/log.h"
#include "serde/utf8.h"

namespace vornex::memory {

namespace {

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

constexpr auto serde_schema(serde::tag_t<UpstashReply>) {
  return serde::record<UpstashReply>("UpstashReply",
                                     serde::field("result", &UpstashReply::result).defaulted(),
                                     serde::field("error", &UpstashReply::error).defaulted());
}

log::Span op_span(std::string_view name,
                  std::optional<std::pair<std::string_view, std::string>> field = {}) {
  return log::open_span(log::Level::Info, kTarget, name, [&] {
    std::vector<log::SpanField> fields;
    if (field) fields.push_back({field->first, field->second});
    return fields;
  });
}

std::string compact(const json::Value& v) {
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

MemoryStoreError backend(std::string m) {
  return MemoryStoreError::backend(std::move(m));
}

Result<std::optional<std::string>> optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::unexpected(backend("Upstash: expected string|null, got " + compact(v)));
}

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
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return std::unexpected(
        backend(fmt::format("Upstash: number {} is not a valid u64", compact(v))));
  return v.get<std::uint64_t>();
}

template <class T>
rt::awaitable<T> spanned(log::Span span, rt::awaitable<T> body) {
  return rt::in_span(std::move(span), std::move(body));
}

}  // namespace

UpstashBackend::UpstashBackend(std::string rest_url, std::string rest_token,
                               std::optional<std::string> prefix, http::SharedHttpClient client)
    : rest_url_(std::move(rest_url)),
      rest_token_(std::move(rest_token)),
      keys_{prefix.value_or(std::string(remote::kDefaultPrefix))},
      client_(std::move(client)) {
  while (!rest_url_.empty() && rest_url_.back() == '/') rest_url_.pop_back();
  if (!client_) {
    http::HttpClientConfig config;
    config.request_timeout = std::chrono::seconds(60);
    config.connect_timeout = std::chrono::seconds(10);
    client_ = std::make_shared<http::PlatformHttpClient>(config);
  }
  if (rest_url_.starts_with("http://") && !base::is_loopback_url(rest_url_))
    VX_WARN(kTarget,
            "the Upstash token is sent without encryption to {} (the URL is http, not https)",
            base::url_host(rest_url_));
}

rt::awaitable<Result<std::string>> UpstashBackend::post(std::string url, std::string body) {
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + rest_token_},
                     {"Content-Type", "application/json"}};
  request.body = http::Bytes(body.begin(), body.end());
  auto response = co_await client_->send(std::move(request));
  if (!response)
    co_return std::unexpected(backend("Upstash HTTP error: " + response.error().message()));
  std::string text(response->body.begin(), response->body.end());
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(backend(
        fmt::format("Upstash {} error: {}", response->status, base::utf8::decode_lossy(text))));
  co_return text;
}

namespace {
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
  auto reply = serde::from_json_text<UpstashReply>(*text);
  if (!reply) co_return std::unexpected(MemoryStoreError::serialization(reply.error()));
  if (reply->error) co_return std::unexpected(backend("Upstash command error: " + *reply->error));
  co_return std::move(reply->result);
}

rt::awaitable<Result<void>> UpstashBackend::put(StoredEntry entry) {
  auto span = op_span("put", {{"id", entry.id}});
  return spanned(std::move(span), put_body(std::move(entry)));
}

rt::awaitable<Result<std::optional<std::string>>> UpstashBackend::read_entry_text(
    const std::string& id) {
  remote::Command get{"GET", keys_.entry(id)};
  auto got = co_await command(std::move(get));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return optional_string(*got);
}

rt::awaitable<Result<void>> UpstashBackend::put_body(StoredEntry entry) {
  auto json = entry_to_json(entry);
  if (!json) co_return std::unexpected(std::move(json.error()));
  for (int attempt = 0; attempt < remote::kMaxAttempts; ++attempt) {
    auto old = co_await read_entry_text(entry.id);
    if (!old) co_return std::unexpected(std::move(old.error()));
    remote::Command script = remote::put_command(keys_, entry, *json, *old, remote::bands_of(*old));
    auto done = co_await command(std::move(script));
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto n = count(*done);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 1) co_return Result<void>{};
  }
  co_return std::unexpected(backend("Upstash: the entry kept changing while it was being stored"));
}

rt::awaitable<Result<std::optional<StoredEntry>>> UpstashBackend::get(std::string id) {
  auto span = op_span("get", {{"id", id}});
  return spanned(std::move(span), get_body(std::move(id)));
}

rt::awaitable<Result<std::optional<StoredEntry>>> UpstashBackend::get_body(std::string id) {
  auto text = co_await read_entry_text(id);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<StoredEntry>();
  auto entry = entry_from_json(**text);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

rt::awaitable<Result<bool>> UpstashBackend::remove(std::string id) {
  auto span = op_span("delete", {{"id", id}});
  return spanned(std::move(span), remove_body(std::move(id)));
}

rt::awaitable<Result<bool>> UpstashBackend::remove_body(std::string id) {
  for (int attempt = 0; attempt < remote::kMaxAttempts; ++attempt) {
    auto text = co_await read_entry_text(id);
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return false;
    auto stored = entry_from_json(**text);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    remote::Command script = remote::delete_command(keys_, id, **text, stored->bands);
    auto done = co_await command(std::move(script));
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto n = count(*done);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 1) co_return true;
  }
  co_return std::unexpected(backend("Upstash: the entry kept changing while it was being deleted"));
}

rt::awaitable<Result<std::vector<StoredEntry>>> UpstashBackend::fetch(
    std::vector<std::string> ids) {
  remote::Command mget{"MGET"};
  for (const auto& id : ids) mget.push_back(keys_.entry(id));
  auto got = co_await command(std::move(mget));
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto texts = optional_string_list(*got);
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  std::vector<StoredEntry> out;
  out.reserve(texts->size());
  for (auto& t : *texts) {
    if (!t) continue;
    auto entry = entry_from_json(*t);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  co_return out;
}

rt::awaitable<Result<std::vector<StoredEntry>>> UpstashBackend::list() {
  return spanned(op_span("list"), list_body());
}

rt::awaitable<Result<std::vector<StoredEntry>>> UpstashBackend::list_body() {
  remote::Command cmd{"SMEMBERS", keys_.ids()};
  auto got = co_await command(std::move(cmd));
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto ids = string_list(*got);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (ids->empty()) co_return std::vector<StoredEntry>();
  co_return co_await fetch(std::move(*ids));
}

rt::awaitable<Result<std::uint64_t>> UpstashBackend::len() {
  return spanned(op_span("len"), len_body());
}

rt::awaitable<Result<std::uint64_t>> UpstashBackend::len_body() {
  remote::Command cmd{"SCARD", keys_.ids()};
  auto got = co_await command(std::move(cmd));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return count(*got);
}

rt::awaitable<Result<std::vector<StoredEntry>>> UpstashBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  auto span = op_span("search_by_bands", {{"limit", std::to_string(limit)}});
  return spanned(std::move(span), search_body(std::move(bands), limit));
}

rt::awaitable<Result<std::vector<StoredEntry>>> UpstashBackend::search_body(
    std::vector<std::string> bands, std::uint64_t limit) {
  if (bands.empty()) co_return std::vector<StoredEntry>();
  remote::Command cmd{"SUNION"};
  for (const auto& b : bands) cmd.push_back(keys_.band(b));
  auto got = co_await command(std::move(cmd));
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto ids = string_list(*got);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (ids->empty() || limit == 0) co_return std::vector<StoredEntry>();
  if (ids->size() > limit) ids->resize(static_cast<std::size_t>(limit));
  co_return co_await fetch(std::move(*ids));
}

}  // namespace vornex::memory
