// The step-builder registry: a sharded map from step id to builder, read-locked per shard for lookups.
#include "engine/step_registry.h"

#include <array>
#include <functional>
#include <shared_mutex>
#include <unordered_map>

namespace vornex::engine {
namespace {

// Maps step ids to builder functions across 16 shards, where the id's hash picks the shard, so
// callers contend only when their ids share one. Registration takes that shard's exclusive lock
// and lookup its shared lock. A found builder is copied out as a pointer and called after the lock
// is released.
class Registry {
 public:
  void add(std::string_view id, StepBuilder builder) {
    Shard& s = shard(id);
    std::unique_lock lock(s.mu);
    // The map stores the view, not the text, so the id's characters must stay valid for the
    // process. Replacing a builder keeps the key view already stored.
    s.builders.insert_or_assign(id, builder);
  }

  StepBuilder find(std::string_view id) {
    Shard& s = shard(id);
    std::shared_lock lock(s.mu);
    auto it = s.builders.find(id);
    return it == s.builders.end() ? nullptr : it->second;
  }

  std::vector<std::string_view> ids() {
    std::vector<std::string_view> out;
    out.reserve(4);
    // Shards are locked one after another, so concurrent registrations can make the list a mix of
    // moments.
    for (Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [id, _] : s.builders) out.push_back(id);
    }
    return out;
  }

 private:
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string_view, StepBuilder> builders;
  };
  Shard& shard(std::string_view id) { return shards_[std::hash<std::string_view>{}(id) % shards_.size()]; }

  std::array<Shard, 16> shards_;
};

Registry& registry() {
  static Registry* const r = new Registry();  // process lifetime, like the ids it holds
  return *r;
}

}  // namespace

void register_step_builder(std::string_view step_id, StepBuilder builder) { registry().add(step_id, builder); }

std::optional<StepRegistration> lookup_step_builder(std::string_view step_id) {
  StepBuilder builder = registry().find(step_id);
  if (builder == nullptr) return std::nullopt;
  return builder();
}

std::vector<std::string_view> registered_step_ids() { return registry().ids(); }

}  // namespace vornex::engine
