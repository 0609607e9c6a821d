// The session-reference registry and its error messages.
#include "core/session_ref.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace vornex::core {

std::string SessionRefError::message() const {
  if (auto* e = as<CapacityExceeded>())
    return fmt::format(
        "session ref registry capacity exceeded ({} entries) \u2014 too many live references in this workflow run",
        e->count);
  if (auto* e = as<SerializationFailed>())
    return fmt::format("session ref serialization failed for type_tag {}: {}", e->type_tag, e->source.message);
  if (auto* e = as<NotFound>())
    return fmt::format("session ref key {} not found in source registry", e->key.to_string());
  auto& e = std::get<RemoteRef>(v_);
  return fmt::format("session ref `{}` is a remote ref on node `{}` \u2014 call peer.deref_session_ref() to resolve",
                     e.key.to_string(), e.node);
}

std::expected<std::vector<std::uint8_t>, SessionRefError> TaggedBytesValue::serialize() const {
  if (tag_.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(SessionRefError::SerializationFailed{BoxedError("type tag longer than u32::MAX bytes"), tag_});
  std::vector<std::uint8_t> out;
  out.reserve(4 + tag_.size() + bytes_.size());
  const auto n = static_cast<std::uint32_t>(tag_.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), tag_.begin(), tag_.end());
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  return out;
}

std::expected<void, SessionRefError> SessionRefRegistry::insert_entry(const RegistryKey& key, Value value) {
  std::unique_lock lock(entries_.lock);
  // Check and insert under one hold, so concurrent inserts never overshoot the capacity.
  if (entries_.map.size() >= SESSION_REF_CAPACITY) {
    lock.unlock();
    value.reset();
    return std::unexpected(SessionRefError::CapacityExceeded{SESSION_REF_CAPACITY});
  }
  entries_.map.insert_or_assign(key, std::move(value));
  return {};
}

std::expected<RegistryKey, SessionRefError> SessionRefRegistry::insert(Value value) {
  return insert_with_lifetime(std::move(value), RefLifetime::UntilContextDrop);
}

std::expected<RegistryKey, SessionRefError> SessionRefRegistry::insert_with_lifetime(Value value,
                                                                                      RefLifetime lifetime) {
  const RegistryKey key = RegistryKey::new_v4();
  if (auto r = insert_entry(key, std::move(value)); !r) return std::unexpected(std::move(r.error()));
  std::unique_lock lock(lifetimes_.lock);
  lifetimes_.map.insert_or_assign(key, lifetime);
  return key;
}

std::expected<RegistryKey, SessionRefError> SessionRefRegistry::insert_serializable(Serializable value) {
  const RegistryKey key = RegistryKey::new_v4();
  if (auto r = insert_serializable_with_key(key, std::move(value)); !r) return std::unexpected(std::move(r.error()));
  return key;
}

std::expected<void, SessionRefError> SessionRefRegistry::insert_serializable_with_key(RegistryKey key,
                                                                                       Serializable value) {
  if (auto r = insert_entry(key, value); !r) return r;
  {
    std::unique_lock lock(serializable_.lock);
    serializable_.map.insert_or_assign(key, std::move(value));
  }
  std::unique_lock lock(lifetimes_.lock);
  lifetimes_.map.insert_or_assign(key, RefLifetime::UntilContextDrop);
  return {};
}

SessionRefRegistry::Value SessionRefRegistry::get(const RegistryKey& key) {
  std::shared_lock lock(entries_.lock);
  auto it = entries_.map.find(key);
  return it == entries_.map.end() ? nullptr : it->second;
}

SessionRefRegistry::Serializable SessionRefRegistry::get_serializable(const RegistryKey& key) {
  std::shared_lock lock(serializable_.lock);
  auto it = serializable_.map.find(key);
  return it == serializable_.map.end() ? nullptr : it->second;
}

std::vector<std::pair<RegistryKey, SessionRefRegistry::Serializable>> SessionRefRegistry::serializable_entries() {
  std::shared_lock lock(serializable_.lock);
  std::vector<std::pair<RegistryKey, Serializable>> out;
  out.reserve(std::max<std::size_t>(4, serializable_.map.size()));
  for (const auto& [k, v] : serializable_.map) out.emplace_back(k, v);
  return out;
}

std::optional<RefLifetime> SessionRefRegistry::lifetime_of(const RegistryKey& key) {
  std::shared_lock lock(lifetimes_.lock);
  auto it = lifetimes_.map.find(key);
  if (it == lifetimes_.map.end()) return std::nullopt;
  return it->second;
}

std::vector<RegistryKey> SessionRefRegistry::keys() {
  std::shared_lock lock(entries_.lock);
  std::vector<RegistryKey> out;
  out.reserve(std::max<std::size_t>(4, entries_.map.size()));
  for (const auto& kv : entries_.map) out.push_back(kv.first);
  return out;
}

std::size_t SessionRefRegistry::len() {
  std::shared_lock lock(entries_.lock);
  return entries_.map.size();
}

bool SessionRefRegistry::is_empty() { return len() == 0; }

void SessionRefRegistry::insert_remote(RegistryKey key, RemoteRefDescriptor descriptor) {
  std::unique_lock lock(remote_refs_.lock);
  remote_refs_.map.insert_or_assign(key, std::move(descriptor));
}

std::optional<RemoteRefDescriptor> SessionRefRegistry::get_remote(const RegistryKey& key) {
  std::shared_lock lock(remote_refs_.lock);
  auto it = remote_refs_.map.find(key);
  if (it == remote_refs_.map.end()) return std::nullopt;
  return it->second;
}

bool SessionRefRegistry::is_remote(const RegistryKey& key) {
  std::shared_lock lock(remote_refs_.lock);
  return remote_refs_.map.contains(key);
}

std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> SessionRefRegistry::remote_entries() {
  std::shared_lock lock(remote_refs_.lock);
  std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> out;
  out.reserve(std::max<std::size_t>(4, remote_refs_.map.size()));
  for (const auto& kv : remote_refs_.map) out.push_back(kv);
  return out;
}

SessionRefRegistry::Value SessionRefRegistry::remove(const RegistryKey& key) {
  Value removed;
  {
    std::unique_lock lock(entries_.lock);
    if (auto node = entries_.map.extract(key)) removed = std::move(node.mapped());
  }
  // Values leave the maps under the lock but are released after it, so a destructor never runs under a lock.
  Serializable view;
  {
    std::unique_lock lock(serializable_.lock);
    if (auto node = serializable_.map.extract(key)) view = std::move(node.mapped());
  }
  {
    std::unique_lock lock(lifetimes_.lock);
    lifetimes_.map.erase(key);
  }
  {
    std::unique_lock lock(remote_refs_.lock);
    remote_refs_.map.erase(key);
  }
  return removed;
}

std::size_t SessionRefRegistry::drain() {
  std::size_t count = 0;
  auto take_all = [](auto& guarded) {
    std::unique_lock lock(guarded.lock);
    return std::exchange(guarded.map, {});
  };
  {
    auto old = take_all(entries_);
    count = old.size();
  }
  take_all(serializable_);
  take_all(lifetimes_);
  take_all(remote_refs_);
  return count;
}

std::size_t SessionRefRegistry::clear_on_context_drop(bool owns_registry) {
  if (!owns_registry) return 0;
  std::vector<RegistryKey> doomed;
  {
    std::shared_lock lock(lifetimes_.lock);
    for (const auto& [k, life] : lifetimes_.map)
      if (life == RefLifetime::UntilContextDrop || life == RefLifetime::UntilParentFinish) doomed.push_back(k);
  }
  std::size_t removed = 0;
  for (const auto& k : doomed) removed += remove(k) != nullptr;
  return removed;
}

}  // namespace vornex::core
