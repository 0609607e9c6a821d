// The interface of an in-process model with explicit loading and unloading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "llm/model.h"
#include "runtime/waiter.h"

namespace vornex::local {

/// An in-process model. Held through shared handles; every operation may be called from any task
/// at any time and again in the state it leads to (loading a loaded model does nothing).
class LocalModel {
 public:
  virtual ~LocalModel() = default;
  virtual rt::awaitable<llm::Result<void>> load() = 0;
  /// Frees what `load` took. Work already running on the model may keep it until it ends.
  virtual rt::awaitable<llm::Result<void>> unload() = 0;
  virtual rt::awaitable<bool> is_loaded() = 0;
  /// The bytes the loaded model needs, when the model knows; none by default.
  virtual rt::awaitable<std::optional<std::uint64_t>> vram_bytes();
};

using LocalModelPtr = std::shared_ptr<LocalModel>;

}  // namespace vornex::local
