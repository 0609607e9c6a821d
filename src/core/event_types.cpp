// The event-type interner and deserialiser registry: sharded hash maps with per-shard reader-writer locks.
#include "core/event_types.h"
#include "core/string_map.h"

#include <array>
#include <bit>
#include <random>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vornex::core {
namespace {

// N shards (four per CPU, a power of two), each a hash map under its own reader-writer lock. A key's shard
// comes from its hash mixed with a random per-table key, so placement varies between runs.
template <typename V> class ShardedMap {
 public:
  struct Shard {
    std::shared_mutex lock;
    StringMap<V> map;
    std::vector<V> retired;  // values replaced by a later insert, kept alive (interned strings stay valid)
  };

  ShardedMap() {
    unsigned cpus = std::thread::hardware_concurrency();
    std::size_t n = cpus == 0 ? 4 : std::bit_ceil(static_cast<std::size_t>(cpus) * 4);
    shards_ = std::vector<Shard>(n);
    std::random_device rd;
    seed_ = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }

  Shard& shard_for(std::string_view key) {
    std::uint64_t h = StringHash{}(key) ^ seed_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return shards_[h & (shards_.size() - 1)];
  }

 private:
  std::vector<Shard> shards_;
  std::uint64_t seed_;
};

// Both tables live until the process ends and are never destroyed, so interned strings outlive every user.
ShardedMap<const std::string*>& interner() {
  static auto* table = new ShardedMap<const std::string*>();
  return *table;
}

ShardedMap<EventDeserializerFn>& deserializers() {
  static auto* table = new ShardedMap<EventDeserializerFn>();
  return *table;
}

const std::string* intern_shared(std::string_view name) {
  auto& shard = interner().shard_for(name);
  {
    // One hash, one shared lock, one probe, no allocation.
    std::shared_lock lock(shard.lock);
    if (auto it = shard.map.find(name); it != shard.map.end()) return it->second;
  }
  // Interned strings are never freed, so every view handed out stays valid; a lost race leaks one copy.
  const std::string* interned = new std::string(name);
  std::string key(name);
  std::unique_lock lock(shard.lock);
  auto [it, inserted] = shard.map.try_emplace(std::move(key), interned);
  if (!inserted) {
    // Lost a race with another first intern of this name: our copy replaces its, which stays allocated.
    shard.retired.push_back(it->second);
    it->second = interned;
  }
  return interned;
}

}  // namespace

std::string_view intern_event_type_name(std::string_view name) {
  // Each thread remembers names it interned lately: a hit costs one hash and one comparison, and threads that
  // intern one name at the same time (every step of a fan-out) no longer meet on its shard's lock.
  thread_local std::array<const std::string*, 64> recent{};
  const std::string*& slot = recent[StringHash{}(name) % recent.size()];
  if (slot == nullptr || *slot != name) slot = intern_shared(name);
  return *slot;
}

void register_deserializer(std::string_view type_id, EventDeserializerFn fn) {
  auto& shard = deserializers().shard_for(type_id);
  std::unique_lock lock(shard.lock);
  if (auto it = shard.map.find(type_id); it != shard.map.end()) {
    it->second = fn;
    return;
  }
  shard.map.emplace(std::string(type_id), fn);
}

std::unique_ptr<AnyEvent> try_deserialize(std::string_view type_name, const json::Value& value) {
  auto& shard = deserializers().shard_for(type_name);
  EventDeserializerFn fn = nullptr;
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.map.find(type_name);
    if (it == shard.map.end()) return nullptr;
    fn = it->second;
  }
  // Called without the lock: a deserialiser may itself register or intern.
  return fn ? fn(value) : nullptr;
}

}  // namespace vornex::core
