// The session-reference registry and its error messages.
#include "core/session_ref.h"

#include <limits>
#include <algorithm>

#include <fmt/format.h>

namespace vornex::core {

// Turns registry errors into text, frames tagged bytes for storage, and keeps live values in
// several maps that share one key. An insert first claims a slot among the live entries, then
// records the serialisable view, if there is one, and the lifetime. Lookups copy their result out
// under a read lock, and removal visits the maps in the same order as insertion. Each lock is
// released before the next is taken, so another task can find a key in one map before the others
// have caught up.
std::string SessionRefError::message() const {
  if (auto* e = as<CapacityExceeded>())
    return fmt::format(
        "session ref registry capacity exceeded ({} entries) \u2014 too many live references in this workflow run",
        e->count);
  if (auto* e = as<SerializationFailed>())
    return fmt::format("session ref serialization failed for type_tag {}: {}", e->type_tag, e->source.message);
  if (auto* e = as<DeserializationFailed>())
    return fmt::format("session ref deserialization failed for type_tag {}: {}", e->type_tag,
                       e->source.message);
  if (auto* e = as<NotFound>())
    return fmt::format("session ref key {} not found in source registry", e->key.to_string());
  // The four checks above leave RemoteRef as the only alternative; a new one added to Variant
  // needs its own check, or std::get throws here.
  auto& e = std::get<RemoteRef>(v_);
  return fmt::format("session ref `{}` is a remote ref on node `{}` \u2014 call peer.deref_session_ref() to resolve",
                     e.key.to_string(), e.node);
}

std::expected<std::vector<std::uint8_t>, SessionRefError> TaggedBytesValue::serialize() const {
  // The frame stores the tag length in 32 bits, so a longer tag would be cut short by the cast
  // below and the frame could not be split again.
  if (tag_.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(SessionRefError::SerializationFailed{BoxedError("type tag longer than u32::MAX bytes"), tag_});
  std::vector<std::uint8_t> out;
  out.reserve(4 + tag_.size() + bytes_.size());
  const auto n = static_cast<std::uint32_t>(tag_.size());
  // Shifts of 24, 16, 8 and 0 put the highest byte first. Tag "ab" with the single byte 7 becomes
  // 0 0 0 2, then 'a' 'b', then 7; the payload has no length of its own and runs to the end.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), tag_.begin(), tag_.end());
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  return out;
}

namespace detail {
const rt::TaskLocal<std::shared_ptr<SessionRefRegistry>> current_registry;
}

// The caller gets its own share, so the registry outlives the scope that made it current for as
// long as that share is held.
std::shared_ptr<SessionRefRegistry> current_session_registry() {
  const auto* current = detail::current_registry.get();
  return current ? *current : nullptr;
}

namespace {
// Gives at least 4 slots: 0 entries reserve 4, 10 reserve 10. Callers hold the read lock from here
// through their copy loop, so the size cannot change in between.
template <typename Map> std::size_t room(const Map& m) { return std::max<std::size_t>(4, m.size()); }
}  // namespace

// With 9,999 entries an insert succeeds and fills the registry; the next one is refused. Below the
// limit, an existing key has its value replaced.
auto SessionRefRegistry::insert_entry(RegistryKey key, Value value) -> Async<std::expected<void, SessionRefError>> {
  {
    auto entries = co_await entries_.write();
    // Check and insert under one hold, so concurrent inserts never overshoot the capacity.
    if (entries->size() < SESSION_REF_CAPACITY) {
      entries->insert_or_assign(key, std::move(value));
      co_return std::expected<void, SessionRefError>{};
    }
  }
  // The block above has already released the write lock, so if this is the last share of the
  // refused value, its destructor runs outside the lock.
  value.reset();
  co_return std::unexpected(SessionRefError::CapacityExceeded{SESSION_REF_CAPACITY});
}

auto SessionRefRegistry::insert(Value value) -> Async<KeyResult> {
  co_return co_await insert_with_lifetime(std::move(value), RefLifetime::UntilContextDrop);
}

// The entry goes in first because only that step can be refused; a full registry therefore leaves
// no lifetime behind for a key that was never stored.
auto SessionRefRegistry::insert_with_lifetime(Value value, RefLifetime lifetime) -> Async<KeyResult> {
  const RegistryKey key = RegistryKey::random();
  if (auto r = co_await insert_entry(key, std::move(value)); !r) co_return std::unexpected(std::move(r.error()));
  (co_await lifetimes_.write())->insert_or_assign(key, lifetime);
  co_return key;
}

auto SessionRefRegistry::insert_serializable(Serializable value) -> Async<KeyResult> {
  const RegistryKey key = RegistryKey::random();
  if (auto r = co_await insert_serializable_with_key(key, std::move(value)); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return key;
}

auto SessionRefRegistry::insert_serializable_with_key(RegistryKey key, Serializable value)
    -> Async<std::expected<void, SessionRefError>> {
  // Passes a copy because the same pointer is moved into the view map afterwards; both maps then
  // share one object. On refusal neither the view nor the lifetime is written.
  if (auto r = co_await insert_entry(key, value); !r) co_return r;
  (co_await serializable_.write())->insert_or_assign(key, std::move(value));
  (co_await lifetimes_.write())->insert_or_assign(key, RefLifetime::UntilContextDrop);
  co_return std::expected<void, SessionRefError>{};
}

auto SessionRefRegistry::get(RegistryKey key) -> Async<Value> {
  auto entries = co_await entries_.read();
  auto it = entries->find(key);
  // The share is copied while the read lock is held, so the value stays alive for the caller even
  // if another task removes the key right after.
  co_return it == entries->end() ? nullptr : it->second;
}

auto SessionRefRegistry::get_serializable(RegistryKey key) -> Async<Serializable> {
  auto map = co_await serializable_.read();
  auto it = map->find(key);
  co_return it == map->end() ? nullptr : it->second;
}

// Hands out shares rather than references into the map, which lets the snapshot walk serialise the
// values after the lock is gone.
auto SessionRefRegistry::serializable_entries() -> Async<std::vector<std::pair<RegistryKey, Serializable>>> {
  auto map = co_await serializable_.read();
  std::vector<std::pair<RegistryKey, Serializable>> out;
  out.reserve(room(*map));
  for (const auto& kv : *map) out.push_back(kv);
  co_return out;
}

auto SessionRefRegistry::lifetime_of(RegistryKey key) -> Async<std::optional<RefLifetime>> {
  auto map = co_await lifetimes_.read();
  auto it = map->find(key);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

auto SessionRefRegistry::keys() -> Async<std::vector<RegistryKey>> {
  auto entries = co_await entries_.read();
  std::vector<RegistryKey> out;
  out.reserve(room(*entries));
  for (const auto& kv : *entries) out.push_back(kv.first);
  co_return out;
}

auto SessionRefRegistry::len() -> Async<std::size_t> { co_return (co_await entries_.read())->size(); }

auto SessionRefRegistry::is_empty() -> Async<bool> { co_return (co_await entries_.read())->empty(); }

// Writes no live entry and no lifetime, so a key recorded only here does not count towards the
// capacity, is missing from keys(), and is not picked up by clear_on_context_drop.
auto SessionRefRegistry::insert_remote(RegistryKey key, RemoteRefDescriptor descriptor) -> Async<void> {
  (co_await remote_refs_.write())->insert_or_assign(key, std::move(descriptor));
}

auto SessionRefRegistry::get_remote(RegistryKey key) -> Async<std::optional<RemoteRefDescriptor>> {
  auto map = co_await remote_refs_.read();
  auto it = map->find(key);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

auto SessionRefRegistry::is_remote(RegistryKey key) -> Async<bool> {
  co_return (co_await remote_refs_.read())->contains(key);
}

auto SessionRefRegistry::remote_entries() -> Async<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> {
  auto map = co_await remote_refs_.read();
  std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> out;
  out.reserve(room(*map));
  for (const auto& kv : *map) out.push_back(kv);
  co_return out;
}

auto SessionRefRegistry::remove(RegistryKey key) -> Async<Value> {
  // Values leave the maps under their locks and are released after, so no destructor runs under a lock.
  Value removed;
  // A serialisable value has a share in two maps; this one holds the second until the coroutine
  // ends, past the last lock.
  Serializable view;
  // The lock guard is a temporary that ends with this initialiser, while the extracted node lives
  // on. An absent key gives an empty node, so `removed` stays null.
  if (auto node = (co_await entries_.write())->extract(key)) removed = std::move(node.mapped());
  if (auto node = (co_await serializable_.write())->extract(key)) view = std::move(node.mapped());
  (co_await lifetimes_.write())->erase(key);
  (co_await remote_refs_.write())->erase(key);
  co_return removed;
}

auto SessionRefRegistry::drain() -> Async<std::size_t> {
  // Swapping with empty local maps keeps each hold short, and the values are destroyed with these
  // locals, after the locks below are released.
  Map<Value> entries;
  Map<Serializable> views;
  {
    auto g = co_await entries_.write();
    std::swap(*g, entries);
  }
  {
    auto g = co_await serializable_.write();
    std::swap(*g, views);
  }
  (co_await lifetimes_.write())->clear();
  (co_await remote_refs_.write())->clear();
  co_return entries.size();
}

auto SessionRefRegistry::clear_on_context_drop(bool owns_registry) -> Async<std::size_t> {
  if (!owns_registry) co_return 0;
  // Keys are gathered first and removed later because remove() takes the write lock on lifetimes_,
  // which could never be granted while this read lock is held.
  std::vector<RegistryKey> doomed;
  {
    auto map = co_await lifetimes_.read();
    for (const auto& [k, life] : *map)
      if (life == RefLifetime::UntilContextDrop || life == RefLifetime::UntilParentFinish) doomed.push_back(k);
  }
  std::size_t removed = 0;
  // A key whose live value another task has taken out in the meantime yields null and adds 0 to
  // the count.
  for (const auto& k : doomed) removed += (co_await remove(k)) != nullptr;
  co_return removed;
}

}  // namespace vornex::core
