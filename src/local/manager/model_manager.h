// The model manager: registered local models loaded on request within one memory budget,
// unloading the least recently used loaded models to make room.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "llm/model.h"
#include "local/manager/local_model.h"
#include "runtime/waiter.h"

namespace vornex::local {

/// The unlimited budget.
inline constexpr std::uint64_t kUnlimitedBudget = std::numeric_limits<std::uint64_t>::max();

/// `gigabytes` × 2^30 bytes, saturating: negative and NaN give 0, 2^64 and more the unlimited
/// budget.
std::uint64_t budget_from_gb(double gigabytes);

/// One registered model as `status` reports it.
struct ModelStatus {
  std::string id;
  bool loaded = false;
  std::uint64_t vram_estimate = 0;
};

/// Keeps models within `budget_bytes` of estimated memory. Each entry is unloaded, loading, loaded
/// or unloading; a model in any state but unloaded counts against the budget, so loads that overlap
/// never exceed it together. Concurrent requests for one id share its load or unload, which runs as
/// a task of its own: a caller that stops waiting does not stop it. The manager's own errors are
/// invalid-input errors; a model's errors pass through unchanged.
class ModelManager : public std::enable_shared_from_this<ModelManager> {
 public:
  static std::shared_ptr<ModelManager> create(std::uint64_t budget_bytes = kUnlimitedBudget);
  ~ModelManager();

  std::uint64_t budget_bytes() const { return budget_; }

  /// Registers `model` under `id`, replacing an earlier entry; a loaded earlier model is unloaded
  /// first (its unload error is logged, and the entry is replaced anyway).
  rt::awaitable<void> register_model(std::string id, LocalModelPtr model,
                                     std::uint64_t vram_estimate);
  /// Makes `id` loaded, evicting the least recently used loaded models as needed; a loaded model
  /// is only marked as used now.
  rt::awaitable<llm::Result<void>> load(std::string id);
  rt::awaitable<llm::Result<void>> ensure_loaded(std::string id) { return load(std::move(id)); }
  /// Unloads `id` when the manager has it loaded.
  rt::awaitable<llm::Result<void>> unload(std::string id);

  bool is_loaded(const std::string& id) const;
  /// The estimates of every model that is not unloaded.
  std::uint64_t used_bytes() const;
  std::uint64_t available_bytes() const;
  std::vector<ModelStatus> status() const;

  struct State;  // internal

 private:
  explicit ModelManager(std::uint64_t budget_bytes);
  const std::uint64_t budget_;
  std::shared_ptr<State> state_;
};

using ModelManagerPtr = std::shared_ptr<ModelManager>;

}  // namespace vornex::local
