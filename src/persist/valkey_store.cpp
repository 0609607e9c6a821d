// The Valkey checkpoint store.
#include "persist/valkey_store.h"

#include <unordered_set>

#include "runtime/log.h"

namespace vornex::persist {

namespace {

// Keeps each checkpoint as one string value under a prefixed key and turns store operations into
// server commands. Every command goes out through the shared connection, and its reply passes
// through one check that folds client failures and error replies into the same error type. Loading
// then tests for nil and for the reply's shape before decoding. Listing works in two stages, first
// gathering keys with a cursor scan, then fetching their values in pages.
constexpr std::string_view kTarget = "vornex_persist::valkey";

// Saving, loading and removal must agree on this form, and the listing finds records only by its
// prefix.
std::string key_of(const Uuid& id) {
  return std::string(kValkeyCheckpointPrefix) + id.to_string();
}

PersistError redis(std::string text) {
  return PersistError::Redis{std::move(text)};
}

// The reply, or the failure: a client failure or an error reply.
Outcome<resp::Reply> checked(resp::Result<resp::Reply> r) {
  // The client failure is tested first because without a reply there is nothing to ask is_error()
  // of.
  if (!r) return std::unexpected(redis(std::move(r.error().message)));
  if (r->is_error()) return std::unexpected(redis(std::move(r->text)));
  return std::move(*r);
}

}  // namespace

resp::ConnectOptions ValkeyCheckpointStore::default_options() {
  resp::ConnectOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.response_timeout = std::chrono::seconds(30);
  return o;
}

// The store is returned only after its connection opens; a bad URL or a failed connect gives an
// error instead.
rt::awaitable<Outcome<std::shared_ptr<ValkeyCheckpointStore>>> ValkeyCheckpointStore::connect(
    std::string url, std::optional<std::uint64_t> ttl_seconds, resp::ConnectOptions options) {
  auto info = resp::parse_url(url);
  if (!info) co_return std::unexpected(redis("failed to parse URL: " + info.error().message));
  auto store =
      std::make_shared<ValkeyCheckpointStore>(std::move(*info), std::move(options), ttl_seconds);
  auto opened = co_await store->conn_.connect();
  if (!opened) co_return std::unexpected(redis(std::move(opened.error().message)));
  co_return store;
}

rt::awaitable<Outcome<void>> ValkeyCheckpointStore::save(WorkflowCheckpoint checkpoint) {
  auto bytes = checkpoint_encode_for_store(checkpoint);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  std::string value(bytes->begin(), bytes->end());
  resp::Command cmd;
  // SETEX writes the value and its expiry in one step, so no record can be left without one. Each
  // new save restarts the countdown, while plain SET clears an expiry the key had.
  if (ttl_)
    cmd = {"SETEX", key_of(checkpoint.run_id), std::to_string(*ttl_), std::move(value)};
  else
    cmd = {"SET", key_of(checkpoint.run_id), std::move(value)};
  auto reply = co_await conn_.idempotent_command(std::move(cmd));
  auto r = checked(std::move(reply));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Outcome<void>{};
}

rt::awaitable<Outcome<std::optional<WorkflowCheckpoint>>> ValkeyCheckpointStore::load(Uuid run_id) {
  resp::Command cmd{"GET", key_of(run_id)};
  auto reply = co_await conn_.idempotent_command(std::move(cmd));
  auto r = checked(std::move(reply));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // A missing or expired key answers nil, which is a success without a record, so it is handled
  // before the text is decoded.
  if (r->is_nil()) co_return std::optional<WorkflowCheckpoint>();
  if (r->kind != resp::Reply::Kind::Bulk)
    co_return std::unexpected(redis("unexpected reply: " + r->describe()));
  auto c = checkpoint_decode(
      std::span(reinterpret_cast<const std::uint8_t*>(r->text.data()), r->text.size()));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return std::optional<WorkflowCheckpoint>(std::move(*c));
}

// Not a snapshot: a record saved or removed while the scan runs may or may not appear.
rt::awaitable<Outcome<std::vector<WorkflowCheckpoint>>> ValkeyCheckpointStore::list() {
  const std::string pattern = std::string(kValkeyCheckpointPrefix) + "*";
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  // "0" both starts a scan and marks its end, hence the do-while: "0" is sent, a reply of "17" is
  // sent back next, and a reply of "0" stops.
  std::string cursor = "0";
  do {
    // COUNT is only a hint; a page may hold no keys while the scan goes on, so the loop ends on
    // the cursor alone.
    resp::Command scan{"SCAN", cursor, "MATCH", pattern, "COUNT", "100"};
    auto reply = co_await conn_.idempotent_command(std::move(scan));
    auto r = checked(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The size is tested before the two elements, cursor and key array, are indexed.
    if (r->kind != resp::Reply::Kind::Array || r->elements.size() != 2 ||
        r->elements[0].kind != resp::Reply::Kind::Bulk ||
        r->elements[1].kind != resp::Reply::Kind::Array)
      co_return std::unexpected(redis("unexpected SCAN reply: " + r->describe()));
    cursor = std::move(r->elements[0].text);
    for (auto& k : r->elements[1].elements) {
      if (k.kind != resp::Reply::Kind::Bulk)
        co_return std::unexpected(redis("unexpected SCAN reply"));
      // A key the scan reports twice (the table grew meanwhile) is read once.
      if (seen.insert(k.text).second) keys.push_back(std::move(k.text));
    }
  } while (cursor != "0");

  std::vector<WorkflowCheckpoint> out;
  out.reserve(keys.size());
  constexpr std::size_t kPage = 100;
  // With 250 keys the requests cover 0-99, 100-199 and 200-249, which bounds the size of each
  // command and reply.
  for (std::size_t start = 0; start < keys.size(); start += kPage) {
    resp::Command mget{"MGET"};
    const std::size_t end = std::min(keys.size(), start + kPage);
    for (std::size_t i = start; i < end; ++i) mget.push_back(keys[i]);
    auto reply = co_await conn_.idempotent_command(std::move(mget));
    auto r = checked(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // MGET answers in request order with one element per key, so element i - start belongs to
    // keys[i]; the count check keeps that index in range.
    if (r->kind != resp::Reply::Kind::Array || r->elements.size() != end - start)
      co_return std::unexpected(redis("unexpected MGET reply: " + r->describe()));
    for (std::size_t i = start; i < end; ++i) {
      const resp::Reply& value = r->elements[i - start];
      if (value.is_nil()) continue;  // expired or deleted since the scan
      auto c = checkpoint_decode(
          std::span(reinterpret_cast<const std::uint8_t*>(value.text.data()), value.text.size()));
      if (c) {
        out.push_back(std::move(*c));
        continue;
      }
      // Relies on checkpoint_decode failing only with Serialization; std::get would throw on
      // another alternative.
      const auto& error = std::get<PersistError::Serialization>(c.error().variant()).value;
      VX_WARN(kTarget, "skipping malformed checkpoint entry key={} error={}", keys[i],
              error.text());
    }
  }
  // Scan order is arbitrary, so records with equal timestamps may change places between listings.
  sort_newest_first(out);
  co_return out;
}

// The count of deleted keys in the reply is ignored, so removing an absent record succeeds.
rt::awaitable<Outcome<void>> ValkeyCheckpointStore::remove(Uuid run_id) {
  resp::Command cmd{"DEL", key_of(run_id)};
  auto reply = co_await conn_.idempotent_command(std::move(cmd));
  auto r = checked(std::move(reply));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Outcome<void>{};
}

}  // namespace vornex::persist
