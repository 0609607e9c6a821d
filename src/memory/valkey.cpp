// The Valkey memory backend.
#include "memory/valkey.h"

#include <fmt/format.h>

#include "runtime/in_span.h"
#include "runtime/log.h"

namespace vornex::memory {

namespace {

constexpr std::string_view kTarget = "vornex_memory_valkey";

log::Span op_span(std::string_view name,
                  std::optional<std::pair<std::string_view, std::string>> field = {}) {
  return log::open_span(log::Level::Info, kTarget, name, [&] {
    std::vector<log::SpanField> fields;
    if (field) fields.push_back({field->first, field->second});
    return fields;
  });
}

MemoryStoreError failed(std::string_view step, std::string_view text) {
  return MemoryStoreError::backend(fmt::format("Valkey {} error: {}", step, text));
}

// A reply as optional text: nil is none, an error reply or another kind is the failure's text.
std::expected<std::optional<std::string>, std::string> optional_text(resp::Reply r) {
  if (r.is_nil()) return std::optional<std::string>();
  if (r.kind == resp::Reply::Kind::Bulk || r.kind == resp::Reply::Kind::Status)
    return std::optional<std::string>(std::move(r.text));
  if (r.is_error()) return std::unexpected(std::move(r.text));
  return std::unexpected(fmt::format("expected a string reply, got {}", r.describe()));
}

std::expected<std::vector<std::string>, std::string> text_list(resp::Reply r) {
  if (r.is_nil()) return std::vector<std::string>();
  if (r.is_error()) return std::unexpected(std::move(r.text));
  if (r.kind != resp::Reply::Kind::Array)
    return std::unexpected(fmt::format("expected an array reply, got {}", r.describe()));
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) {
    if (e.kind != resp::Reply::Kind::Bulk && e.kind != resp::Reply::Kind::Status)
      return std::unexpected(
          fmt::format("expected strings in the array reply, got {}", e.describe()));
    out.push_back(std::move(e.text));
  }
  return out;
}

std::expected<std::int64_t, std::string> integer(resp::Reply r) {
  if (r.kind == resp::Reply::Kind::Integer) return r.integer;
  if (r.is_error()) return std::unexpected(std::move(r.text));
  return std::unexpected(fmt::format("expected an integer reply, got {}", r.describe()));
}

template <class T>
rt::awaitable<T> spanned(log::Span span, rt::awaitable<T> body) {
  return rt::in_span(std::move(span), std::move(body));
}

}  // namespace

std::expected<std::shared_ptr<ValkeyBackend>, resp::Error> ValkeyBackend::create(
    std::string_view url, std::optional<std::string> prefix, resp::ConnectOptions options) {
  auto info = resp::parse_url(url);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::make_shared<ValkeyBackend>(std::move(*info), std::move(options),
                                         prefix.value_or(std::string(remote::kDefaultPrefix)));
}

rt::awaitable<Result<std::shared_ptr<resp::Connection>>> ValkeyBackend::connect() {
  auto conn = co_await resp::Connection::open(info_, options_);
  if (!conn)
    co_return std::unexpected(
        MemoryStoreError::backend("Valkey connection error: " + conn.error().message));
  co_return std::move(*conn);
}

rt::awaitable<Result<void>> ValkeyBackend::put(StoredEntry entry) {
  auto span = op_span("put", {{"id", entry.id}});
  return spanned(std::move(span), put_body(std::move(entry)));
}

rt::awaitable<Result<void>> ValkeyBackend::put_body(StoredEntry entry) {
  auto json = entry_to_json(entry);
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  for (int attempt = 0; attempt < remote::kMaxAttempts; ++attempt) {
    resp::Command get_cmd{"GET", keys_.entry(entry.id)};
    auto got = co_await (*conn)->command(std::move(get_cmd));
    if (!got) co_return std::unexpected(failed("put", got.error().message));
    auto old = optional_text(std::move(*got));
    if (!old) co_return std::unexpected(failed("put", old.error()));
    resp::Command script = remote::put_command(keys_, entry, *json, *old, remote::bands_of(*old));
    auto done = co_await (*conn)->command(std::move(script));
    if (!done) co_return std::unexpected(failed("put", done.error().message));
    auto n = integer(std::move(*done));
    if (!n) co_return std::unexpected(failed("put", n.error()));
    if (*n == 1) co_return Result<void>{};
  }
  co_return std::unexpected(failed("put", "the entry kept changing while it was being stored"));
}

rt::awaitable<Result<std::optional<StoredEntry>>> ValkeyBackend::get(std::string id) {
  auto span = op_span("get", {{"id", id}});
  return spanned(std::move(span), get_body(std::move(id)));
}

rt::awaitable<Result<std::optional<StoredEntry>>> ValkeyBackend::get_body(std::string id) {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  resp::Command cmd{"GET", keys_.entry(id)};
  auto got = co_await (*conn)->command(std::move(cmd));
  if (!got) co_return std::unexpected(failed("get", got.error().message));
  auto text = optional_text(std::move(*got));
  if (!text) co_return std::unexpected(failed("get", text.error()));
  if (!*text) co_return std::optional<StoredEntry>();
  auto entry = entry_from_json(**text);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

rt::awaitable<Result<bool>> ValkeyBackend::remove(std::string id) {
  auto span = op_span("delete", {{"id", id}});
  return spanned(std::move(span), remove_body(std::move(id)));
}

rt::awaitable<Result<bool>> ValkeyBackend::remove_body(std::string id) {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  for (int attempt = 0; attempt < remote::kMaxAttempts; ++attempt) {
    resp::Command get_cmd{"GET", keys_.entry(id)};
    auto got = co_await (*conn)->command(std::move(get_cmd));
    if (!got) co_return std::unexpected(failed("delete/get", got.error().message));
    auto text = optional_text(std::move(*got));
    if (!text) co_return std::unexpected(failed("delete/get", text.error()));
    if (!*text) co_return false;
    auto stored = entry_from_json(**text);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    resp::Command script = remote::delete_command(keys_, id, **text, stored->bands);
    auto done = co_await (*conn)->command(std::move(script));
    if (!done) co_return std::unexpected(failed("delete", done.error().message));
    auto n = integer(std::move(*done));
    if (!n) co_return std::unexpected(failed("delete", n.error()));
    if (*n == 1) co_return true;
  }
  co_return std::unexpected(failed("delete", "the entry kept changing while it was being deleted"));
}

rt::awaitable<Result<std::vector<StoredEntry>>> ValkeyBackend::fetch(
    std::shared_ptr<resp::Connection> conn, std::vector<std::string> ids, std::string_view what) {
  resp::Command mget{"MGET"};
  mget.reserve(ids.size() + 1);
  for (const auto& id : ids) mget.push_back(keys_.entry(id));
  auto got = co_await conn->command(std::move(mget));
  if (!got) co_return std::unexpected(failed(what, got.error().message));
  resp::Reply reply = std::move(*got);
  if (reply.is_error()) co_return std::unexpected(failed(what, reply.text));
  if (reply.kind != resp::Reply::Kind::Array)
    co_return std::unexpected(
        failed(what, fmt::format("expected an array reply, got {}", reply.describe())));
  std::vector<StoredEntry> out;
  out.reserve(reply.elements.size());
  for (auto& e : reply.elements) {
    if (e.is_nil()) continue;  // deleted since the ids were read
    if (e.kind != resp::Reply::Kind::Bulk)
      co_return std::unexpected(
          failed(what, fmt::format("expected strings in the array reply, got {}", e.describe())));
    auto entry = entry_from_json(e.text);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  co_return out;
}

rt::awaitable<Result<std::vector<StoredEntry>>> ValkeyBackend::list() {
  return spanned(op_span("list"), list_body());
}

rt::awaitable<Result<std::vector<StoredEntry>>> ValkeyBackend::list_body() {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  resp::Command cmd{"SMEMBERS", keys_.ids()};
  auto got = co_await (*conn)->command(std::move(cmd));
  if (!got) co_return std::unexpected(failed("list/smembers", got.error().message));
  auto ids = text_list(std::move(*got));
  if (!ids) co_return std::unexpected(failed("list/smembers", ids.error()));
  if (ids->empty()) co_return std::vector<StoredEntry>();
  co_return co_await fetch(std::move(*conn), std::move(*ids), "list/mget");
}

rt::awaitable<Result<std::uint64_t>> ValkeyBackend::len() {
  return spanned(op_span("len"), len_body());
}

rt::awaitable<Result<std::uint64_t>> ValkeyBackend::len_body() {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  resp::Command cmd{"SCARD", keys_.ids()};
  auto got = co_await (*conn)->command(std::move(cmd));
  if (!got) co_return std::unexpected(failed("len", got.error().message));
  auto n = integer(std::move(*got));
  if (!n) co_return std::unexpected(failed("len", n.error()));
  if (*n < 0) co_return std::unexpected(failed("len", "negative count"));
  co_return static_cast<std::uint64_t>(*n);
}

rt::awaitable<Result<std::vector<StoredEntry>>> ValkeyBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  auto span = op_span("search_by_bands", {{"limit", std::to_string(limit)}});
  return spanned(std::move(span), search_body(std::move(bands), limit));
}

rt::awaitable<Result<std::vector<StoredEntry>>> ValkeyBackend::search_body(
    std::vector<std::string> bands, std::uint64_t limit) {
  if (bands.empty()) co_return std::vector<StoredEntry>();
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  resp::Command cmd{"SUNION"};
  for (const auto& b : bands) cmd.push_back(keys_.band(b));
  auto got = co_await (*conn)->command(std::move(cmd));
  if (!got) co_return std::unexpected(failed("search/sunion", got.error().message));
  auto ids = text_list(std::move(*got));
  if (!ids) co_return std::unexpected(failed("search/sunion", ids.error()));
  if (ids->empty() || limit == 0) co_return std::vector<StoredEntry>();
  if (ids->size() > limit) ids->resize(static_cast<std::size_t>(limit));
  co_return co_await fetch(std::move(*conn), std::move(*ids), "search/mget");
}

}  // namespace vornex::memory
