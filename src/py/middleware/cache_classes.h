// `CacheStrategy`, `CacheConfig` and `CacheMiddleware`: the response cache's settings for Python.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "middleware/cache.h"
#include "py/class_glue.h"
#include "py/extract.h"
#include "py/workflow/enums.h"

namespace vornex::py {

// Describes the Python-facing cache settings and the middleware that carries them. `PyCacheConfig`
// is the editable object Python holds, while `PyCacheMiddleware` stores the bare engine settings,
// detached from any Python config. The `PyClass` specialisations supply the name, docstring and
// binding step for each type. The model type is only declared, which is enough because it appears
// here just as a template argument in a function declaration.
struct PyCompletionModel;

struct CacheStrategyNames {
  static constexpr const char* name = "CacheStrategy";
  // The size is written out, so a new name needs a larger number: too many names fail to compile,
  // while too few would leave null pointers at the end.
  static constexpr std::array<const char*, 4> members{"Off", "ContentHash", "AnthropicEphemeral", "Auto"};
};
using PyCacheStrategy = PyEnumMember<CacheStrategyNames>;

struct PyCacheConfig : Borrowable {
  middleware::CacheConfig value;
};

struct PyCacheMiddleware {
  middleware::CacheConfig config;
};

template <>
struct PyClass<PyCacheStrategy> {
  static constexpr const char* name = "CacheStrategy";
  static constexpr const char* doc = nullptr;
  static void declare(nb::class_<PyCacheStrategy>& cls) { declare_enum(cls); }
};

template <>
struct PyClass<PyCacheConfig> {
  static constexpr const char* name = "CacheConfig";
  static constexpr const char* doc = "CacheConfig(*, strategy=None, ttl_seconds=300, max_entries=1000)\n--\n\n";
  static void declare(nb::class_<PyCacheConfig>& cls);
};

template <>
struct PyClass<PyCacheMiddleware> {
  static constexpr const char* name = "CacheMiddleware";
  static constexpr const char* doc =
      "CacheMiddleware(config=None)\n--\n\n"
      "Middleware that wraps a model with `CachedCompletionModel`.\n\n"
      "The standalone Python-facing equivalent of the engine's cache middleware; a\n"
      "`MiddlewareStack` accepts it as a layer.";
  static void declare(nb::class_<PyCacheMiddleware>& cls);
};

/// The settings of a `CacheConfig` argument, or the defaults for None.
middleware::CacheConfig cache_config_or_default(const std::optional<PyCacheConfig>& config);

/// `wrap`: a new `CompletionModel` over this middleware's decorator around `model`'s engine model.
nb::object cache_middleware_wrap(const PyCacheMiddleware& self, ObjectRef<PyCompletionModel> model);

}  // namespace vornex::py
