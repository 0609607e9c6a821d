// The middleware stack: an ordered description of decorators that is applied to any number of models.
#pragma once

#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "middleware/cache.h"
#include "middleware/retry.h"

namespace vornex::middleware {

/// A layer built by its caller's code (a Python middleware, for instance): given the rest of the chain, it
/// returns the model that wraps it.
using CustomLayer = std::function<llm::CompletionModelPtr(llm::CompletionModelPtr inner)>;

/// One layer: a retry decorator, a cache decorator with a cache of its own, or a custom one.
using MiddlewareLayer = std::variant<RetryConfig, CacheConfig, CustomLayer>;

/// Layers in the order added; the first added is the outermost decorator, so it sees each request first.
/// Safe to share between threads: the list only grows, and `apply` works on a snapshot.
class MiddlewareStack {
 public:
  void push(MiddlewareLayer layer);
  std::size_t size() const;
  /// A new chain of decorators around `model`; every call builds new decorators (new, empty caches).
  llm::CompletionModelPtr apply(llm::CompletionModelPtr model) const;

 private:
  mutable std::mutex mu_;  // held only to append, count or copy the list
  std::vector<MiddlewareLayer> layers_;
};

}  // namespace vornex::middleware
