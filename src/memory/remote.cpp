// The shared key layout, scripts and algorithm of the remote backends.
#include "memory/remote.h"

#include <algorithm>

#include "runtime/in_span.h"
#include "runtime/log.h"

namespace vornex::memory::remote {

namespace {

// KEYS: entry, ids, the new bands' sets, then the sets of old bands the new version lacks.
// ARGV: "1" and the old text, or "0" and ""; the new text; the id; the number of new band sets.
constexpr const char* kPutScript = R"(local cur = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if cur ~= ARGV[2] then return 0 end
elseif cur then
  return 0
end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SADD', KEYS[2], ARGV[4])
local n = tonumber(ARGV[5])
for i = 3, 2 + n do redis.call('SADD', KEYS[i], ARGV[4]) end
for i = 3 + n, #KEYS do redis.call('SREM', KEYS[i], ARGV[4]) end
return 1)";

// KEYS: entry, ids, the stored version's band sets. ARGV: the stored text read, the id.
constexpr const char* kDeleteScript = R"(if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
for i = 3, #KEYS do redis.call('SREM', KEYS[i], ARGV[2]) end
return 1)";

}  // namespace

// Builds KEYS and ARGV in the order kPutScript indexes them. With new bands a, b and old bands b,
// c, the keys are entry, ids, a, b, c and the new-set count is 2, so the script adds the id to
// KEYS[3] and KEYS[4] and removes it from KEYS[5].
Command put_command(const Keys& keys, const StoredEntry& entry, const std::string& json,
                    const std::optional<std::string>& old,
                    const std::vector<std::string>& old_bands) {
  std::vector<std::string> key_args{keys.entry(entry.id), keys.ids()};
  for (const auto& b : entry.bands) key_args.push_back(keys.band(b));
  // Taken before the old bands are appended, because the script uses this count to tell sets to
  // add to from sets to remove from; the 2 are the entry and ids keys.
  const std::size_t new_sets = key_args.size() - 2;
  // A band present in both versions must be left out here: the script removes after it adds, so
  // listing it again would take the id out of a set it belongs in.
  for (const auto& b : old_bands)
    if (std::find(entry.bands.begin(), entry.bands.end(), b) == entry.bands.end())
      key_args.push_back(keys.band(b));
  Command cmd{"EVAL", kPutScript, std::to_string(key_args.size())};
  for (auto& k : key_args) cmd.push_back(std::move(k));
  // The flag keeps "no entry expected" apart from an entry whose stored text is empty, since both
  // send "" as the old text.
  cmd.push_back(old ? "1" : "0");
  cmd.push_back(old.value_or(""));
  cmd.push_back(json);
  cmd.push_back(entry.id);
  cmd.push_back(std::to_string(new_sets));
  return cmd;
}

// `bands` must come from the same text as `old`. The script compares that text first, so when it
// goes on to the sets, they are the ones belonging to the version being deleted.
Command delete_command(const Keys& keys, const std::string& id, const std::string& old,
                       const std::vector<std::string>& bands) {
  std::vector<std::string> key_args{keys.entry(id), keys.ids()};
  for (const auto& b : bands) key_args.push_back(keys.band(b));
  Command cmd{"EVAL", kDeleteScript, std::to_string(key_args.size())};
  for (auto& k : key_args) cmd.push_back(std::move(k));
  cmd.push_back(old);
  cmd.push_back(id);
  return cmd;
}

// An unreadable old text does not block a put: the script compares the raw text, so such an entry
// can still be replaced.
std::vector<std::string> bands_of(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto entry = entry_from_json(*stored);
  if (!entry) return {};
  // The move is explicit because returning a member of a local object would otherwise copy it.
  return std::move(entry->bands);
}

namespace {

log::Span op_span(std::string_view target, std::string_view name,
                  std::optional<std::pair<std::string_view, std::string>> field = {}) {
  return log::open_span(log::Level::Info, target, name, [&] {
    std::vector<log::SpanField> fields;
    if (field) fields.push_back({field->first, field->second});
    return fields;
  });
}

// The public operations are plain functions that open a span and return this awaitable; the work
// is in the matching _body coroutine, which needs no tracing code of its own.
template <class T>
rt::awaitable<T> spanned(log::Span span, rt::awaitable<T> body) {
  return rt::in_span(std::move(span), std::move(body));
}

}  // namespace

rt::awaitable<Result<void>> Backend::put(StoredEntry entry) {
  // The span copies the id before the next line moves the entry away, so these two steps cannot be
  // swapped.
  auto span = op_span(log_target_, "put", {{"id", entry.id}});
  return spanned(std::move(span), put_body(std::move(entry)));
}

// Serializes once, before opening a session, so an entry that cannot be written costs no
// connection and every attempt sends the same text.
rt::awaitable<Result<void>> Backend::put_body(StoredEntry entry) {
  auto json = entry_to_json(entry);
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto session = co_await open();
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Only a 0 from the script leads to another round; a failed command returns at once. Each round
  // reads the entry again, since the text just compared is known to be outdated.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Command get{"GET",
                keys_.entry(entry.id)};  // named: GCC cannot keep a braced list across co_await
    auto old = co_await (*session)->text(std::move(get), "put");
    if (!old) co_return std::unexpected(std::move(old.error()));
    // The entry and its JSON are passed by reference and stay intact, because a later round may
    // need them again.
    Command script = put_command(keys_, entry, *json, *old, bands_of(*old));
    auto done = co_await (*session)->done(std::move(script), "put");
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return Result<void>{};
  }
  // Reached after kMaxAttempts lost rounds. A losing script returns before its first write, so
  // this call has changed nothing.
  co_return std::unexpected(failure("put", "the entry kept changing while it was being stored"));
}

rt::awaitable<Result<std::optional<StoredEntry>>> Backend::get(std::string id) {
  auto span = op_span(log_target_, "get", {{"id", id}});
  return spanned(std::move(span), get_body(std::move(id)));
}

rt::awaitable<Result<std::optional<StoredEntry>>> Backend::get_body(std::string id) {
  auto session = co_await open();
  if (!session) co_return std::unexpected(std::move(session.error()));
  Command get{"GET", keys_.entry(id)};
  auto text = co_await (*session)->text(std::move(get), "get");
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A missing entry is a success holding an empty optional; errors are kept for failed commands
  // and unreadable text.
  if (!*text) co_return std::optional<StoredEntry>();
  auto entry = entry_from_json(**text);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return std::optional<StoredEntry>(std::move(*entry));
}

rt::awaitable<Result<bool>> Backend::remove(std::string id) {
  auto span = op_span(log_target_, "delete", {{"id", id}});
  return spanned(std::move(span), remove_body(std::move(id)));
}

// Returns true only if this call's script deleted the entry. Unlike put, it fails on a stored text
// that does not parse, because the band sets to clean up are unknown.
rt::awaitable<Result<bool>> Backend::remove_body(std::string id) {
  auto session = co_await open();
  if (!session) co_return std::unexpected(std::move(session.error()));
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Command get{"GET", keys_.entry(id)};
    auto text = co_await (*session)->text(std::move(get), "delete/get");
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Also ends a later round when another client deleted the entry after this call's previous
    // read.
    if (!*text) co_return false;
    auto stored = entry_from_json(**text);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Passes the text exactly as read, not serialized again: the script compares strings, and any
    // difference in formatting would count as a change.
    Command script = delete_command(keys_, id, **text, stored->bands);
    auto done = co_await (*session)->done(std::move(script), "delete");
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return true;
  }
  co_return std::unexpected(
      failure("delete", "the entry kept changing while it was being deleted"));
}

// `ids` must not be empty, as MGET without keys is an error; both callers return earlier in that
// case. `session` is a reference, so the caller has to keep it alive until this coroutine ends.
// The result may be shorter than `ids`, and one unreadable entry fails the whole call.
rt::awaitable<Result<std::vector<StoredEntry>>> Backend::fetch(Session& session,
                                                               std::vector<std::string> ids,
                                                               std::string_view step) {
  Command mget{"MGET"};
  mget.reserve(ids.size() + 1);
  for (const auto& id : ids) mget.push_back(keys_.entry(id));
  auto texts = co_await session.optional_texts(std::move(mget), step);
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  std::vector<StoredEntry> out;
  out.reserve(texts->size());
  for (auto& text : *texts) {
    if (!text) continue;  // deleted since the ids were read
    auto entry = entry_from_json(*text);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  co_return out;
}

rt::awaitable<Result<std::vector<StoredEntry>>> Backend::list() {
  return spanned(op_span(log_target_, "list"), list_body());
}

rt::awaitable<Result<std::vector<StoredEntry>>> Backend::list_body() {
  auto session = co_await open();
  if (!session) co_return std::unexpected(std::move(session.error()));
  Command smembers{"SMEMBERS", keys_.ids()};
  auto ids = co_await (*session)->texts(std::move(smembers), "list/smembers");
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (ids->empty()) co_return std::vector<StoredEntry>();
  // Awaited here instead of handing the awaitable on, which keeps `session` alive while fetch uses
  // it.
  co_return co_await fetch(**session, std::move(*ids), "list/mget");
}

rt::awaitable<Result<std::uint64_t>> Backend::len() {
  return spanned(op_span(log_target_, "len"), len_body());
}

// Counts the members of the ids set without reading entries, so an entry whose text would not
// parse is counted too.
rt::awaitable<Result<std::uint64_t>> Backend::len_body() {
  auto session = co_await open();
  if (!session) co_return std::unexpected(std::move(session.error()));
  Command scard{"SCARD", keys_.ids()};
  co_return co_await (*session)->count(std::move(scard), "len");
}

rt::awaitable<Result<std::vector<StoredEntry>>> Backend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  auto span = op_span(log_target_, "search_by_bands", {{"limit", std::to_string(limit)}});
  return spanned(std::move(span), search_body(std::move(bands), limit));
}

// An entry is a candidate if it shares at least one band with the query. SUNION yields each id
// once however many bands match, in no particular order, so the result is not ranked.
rt::awaitable<Result<std::vector<StoredEntry>>> Backend::search_body(std::vector<std::string> bands,
                                                                     std::uint64_t limit) {
  // SUNION needs at least one key, so no bands means no matches, without opening a session.
  if (bands.empty()) co_return std::vector<StoredEntry>();
  auto session = co_await open();
  if (!session) co_return std::unexpected(std::move(session.error()));
  Command sunion{"SUNION"};
  for (const auto& b : bands) sunion.push_back(keys_.band(b));
  auto ids = co_await (*session)->texts(std::move(sunion), "search/sunion");
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  if (ids->empty() || limit == 0) co_return std::vector<StoredEntry>();
  // Cuts before the MGET to avoid loading entries that would be dropped. Which ids survive is
  // arbitrary, and ids deleted meanwhile are not made up for, so fewer than `limit` entries can
  // come back.
  if (ids->size() > limit) ids->resize(static_cast<std::size_t>(limit));
  co_return co_await fetch(**session, std::move(*ids), "search/mget");
}

}  // namespace vornex::memory::remote
