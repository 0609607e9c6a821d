// The Valkey memory backend.
#include "memory/valkey.h"

#include <fmt/format.h>

#include "runtime/log.h"

namespace vornex::memory {

namespace {

// Runs memory commands over a Redis-protocol connection and converts the typed replies into the
// results a remote::Session returns. ValkeyBackend::open connects anew for each session; the
// session sends its commands through that connection and checks the replies, mostly through
// optional_text, text_list and integer. Those helpers report failure as plain text, and the
// session methods wrap it with failed, which adds the name of the step. The backend keeps the
// parsed URL data and the connect options for the next open.
constexpr std::string_view kTarget = "vornex_memory_valkey";

MemoryStoreError failed(std::string_view step, std::string_view text) {
  return MemoryStoreError::backend(fmt::format("Valkey {} error: {}", step, text));
}

// A reply as optional text: nil is none, an error reply or another kind is the failure's text.
std::expected<std::optional<std::string>, std::string> optional_text(resp::Reply r) {
  if (r.is_nil()) return std::optional<std::string>();
  if (r.kind == resp::Reply::Kind::Bulk || r.kind == resp::Reply::Kind::Status)
    return std::optional<std::string>(std::move(r.text));
  // Tested before the general refusal so that the server's own message reaches the caller.
  if (r.is_error()) return std::unexpected(std::move(r.text));
  return std::unexpected(fmt::format("expected a string reply, got {}", r.describe()));
}

// Nil gives an empty list. The reply is taken by value so that its strings can be moved out; an
// element of another kind, such as an integer, fails the whole list.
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

// The sign is left alone here: count refuses a negative number, while done just compares with 1.
std::expected<std::int64_t, std::string> integer(resp::Reply r) {
  if (r.kind == resp::Reply::Kind::Integer) return r.integer;
  if (r.is_error()) return std::unexpected(std::move(r.text));
  return std::unexpected(fmt::format("expected an integer reply, got {}", r.describe()));
}

/// Commands over one connection; replies read the way the algorithm asks.
class ValkeySession final : public remote::Session {
 public:
  explicit ValkeySession(std::shared_ptr<resp::Connection> conn) : conn_(std::move(conn)) {}

  // Connection failures and unsuitable replies both end in failed with the same step. `step` is a
  // view read after the wait, so the characters behind it must live until the coroutine finishes.
  rt::awaitable<Result<std::optional<std::string>>> text(remote::Command command,
                                                         std::string_view step) override {
    auto got = co_await conn_->command(std::move(command));
    if (!got) co_return std::unexpected(failed(step, got.error().message));
    auto text = optional_text(std::move(*got));
    if (!text) co_return std::unexpected(failed(step, text.error()));
    co_return std::move(*text);
  }

  rt::awaitable<Result<std::vector<std::string>>> texts(remote::Command command,
                                                        std::string_view step) override {
    auto got = co_await conn_->command(std::move(command));
    if (!got) co_return std::unexpected(failed(step, got.error().message));
    auto list = text_list(std::move(*got));
    if (!list) co_return std::unexpected(failed(step, list.error()));
    co_return std::move(*list);
  }

  rt::awaitable<Result<std::vector<std::optional<std::string>>>> optional_texts(
      remote::Command command, std::string_view step) override {
    auto got = co_await conn_->command(std::move(command));
    if (!got) co_return std::unexpected(failed(step, got.error().message));
    resp::Reply reply = std::move(*got);
    if (reply.is_error()) co_return std::unexpected(failed(step, reply.text));
    if (reply.kind != resp::Reply::Kind::Array)
      co_return std::unexpected(
          failed(step, fmt::format("expected an array reply, got {}", reply.describe())));
    std::vector<std::optional<std::string>> out;
    out.reserve(reply.elements.size());
    for (auto& e : reply.elements) {
      // Nil is tested first so that a missing value keeps its slot and stays distinct from an
      // empty string: "a", nil, "b" gives three entries with the second empty.
      if (e.is_nil()) {
        out.emplace_back();
        continue;
      }
      if (e.kind != resp::Reply::Kind::Bulk)
        co_return std::unexpected(
            failed(step, fmt::format("expected strings in the array reply, got {}", e.describe())));
      out.emplace_back(std::move(e.text));
    }
    co_return out;
  }

  rt::awaitable<Result<std::uint64_t>> count(remote::Command command,
                                             std::string_view step) override {
    auto n = co_await number(std::move(command), step);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Must precede the cast, which would turn -1 into 18446744073709551615.
    if (*n < 0) co_return std::unexpected(failed(step, "negative count"));
    co_return static_cast<std::uint64_t>(*n);
  }

  // True for exactly 1. Unlike in count, a negative number is no error here but false, as are 0
  // and 2.
  rt::awaitable<Result<bool>> done(remote::Command command, std::string_view step) override {
    auto n = co_await number(std::move(command), step);
    if (!n) co_return std::unexpected(std::move(n.error()));
    co_return *n == 1;
  }

 private:
  // Shared by count and done, so both word transport errors and wrong reply kinds alike.
  rt::awaitable<Result<std::int64_t>> number(remote::Command command, std::string_view step) {
    auto got = co_await conn_->command(std::move(command));
    if (!got) co_return std::unexpected(failed(step, got.error().message));
    auto n = integer(std::move(*got));
    if (!n) co_return std::unexpected(failed(step, n.error()));
    co_return *n;
  }

  std::shared_ptr<resp::Connection> conn_;
};

}  // namespace

// A bad URL is reported here, before a backend exists. The default prefix is filled in now because
// the constructor takes a plain string; an empty prefix that was given stays empty.
std::expected<std::shared_ptr<ValkeyBackend>, resp::Error> ValkeyBackend::create(
    std::string_view url, std::optional<std::string> prefix, resp::ConnectOptions options) {
  auto info = resp::parse_url(url);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::make_shared<ValkeyBackend>(std::move(*info), std::move(options),
                                         prefix.value_or(std::string(remote::kDefaultPrefix)));
}

ValkeyBackend::ValkeyBackend(resp::ConnectionInfo info, resp::ConnectOptions options,
                             std::string prefix)
    : remote::Backend(std::move(prefix), kTarget),
      info_(std::move(info)),
      options_(std::move(options)) {}

rt::awaitable<Result<std::unique_ptr<remote::Session>>> ValkeyBackend::open() {
  // Passed without std::move, since later operations connect with the same data.
  auto conn = co_await resp::Connection::open(info_, options_);
  if (!conn)
    co_return std::unexpected(
        MemoryStoreError::backend("Valkey connection error: " + conn.error().message));
  // The session takes over this reference to the connection and drops it when destroyed.
  co_return std::make_unique<ValkeySession>(std::move(*conn));
}

// Uses the sessions' formatter, so both sources of errors share one form: step "get" and text "x"
// give "Valkey get error: x".
MemoryStoreError ValkeyBackend::failure(std::string_view step, std::string_view text) const {
  return failed(step, text);
}

}  // namespace vornex::memory
