// Applying a middleware stack: layers wrap from the last added to the first.
#include "middleware/stack.h"

namespace vornex::middleware {

void MiddlewareStack::push(MiddlewareLayer layer) {
  std::lock_guard lock(mu_);
  layers_.push_back(std::move(layer));
}

std::size_t MiddlewareStack::size() const {
  std::lock_guard lock(mu_);
  return layers_.size();
}

llm::CompletionModelPtr MiddlewareStack::apply(llm::CompletionModelPtr model) const {
  std::vector<MiddlewareLayer> layers;
  {
    std::lock_guard lock(mu_);
    layers = layers_;  // custom layers may run caller code; not under the lock
  }
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    model = std::visit(
        [&](const auto& layer) -> llm::CompletionModelPtr {
          using L = std::decay_t<decltype(layer)>;
          if constexpr (std::is_same_v<L, RetryConfig>)
            return std::make_shared<RetryCompletionModel>(std::move(model), layer);
          else if constexpr (std::is_same_v<L, CacheConfig>)
            return std::make_shared<CachedCompletionModel>(layer, std::move(model));
          else
            return layer(std::move(model));
        },
        *it);
  }
  return model;
}

}  // namespace vornex::middleware
