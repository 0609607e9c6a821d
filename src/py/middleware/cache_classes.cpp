// CacheStrategy, CacheConfig and CacheMiddleware.
#include "py/middleware/cache_classes.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/models/model.h"

namespace vornex::py {

// Converts cache settings between their Python form and the engine's `CacheConfig`, and binds the
// classes that carry them. Settings are copied by value at each handover, so a middleware keeps
// what it was built with even if the Python config object is changed later. An absent config
// becomes the engine's default one, both here and in the middleware constructor that calls this
// function.
middleware::CacheConfig cache_config_or_default(const std::optional<PyCacheConfig>& config) {
  return config ? config->value : middleware::CacheConfig{};
}

namespace {

// The number is cast straight across with no table between, so the Python members must be numbered
// as the engine's enumerators are.
middleware::CacheStrategy strategy_of(const PyCacheStrategy& member) {
  return static_cast<middleware::CacheStrategy>(member.value);
}

PyCacheConfig make(std::optional<PyCacheStrategy> strategy, std::uint64_t ttl_seconds, std::uint64_t max_entries) {
  PyCacheConfig out;
  // The values follow the engine struct's field order. `CacheConfig(ttl_seconds=600)` leaves the
  // strategy empty and so yields ContentHash, 600 and 1000.
  out.value = {strategy ? strategy_of(*strategy) : middleware::CacheStrategy::ContentHash, ttl_seconds, max_entries};
  return out;
}

// The way back from `strategy_of`: the engine value is narrowed to a byte and looked up as a
// Python enum member.
nb::object strategy(const PyCacheConfig& self) {
  return enum_member<CacheStrategyNames>(static_cast<std::uint8_t>(self.value.strategy));
}
void set_strategy(PyCacheConfig& self, PyCacheStrategy v) { self.value.strategy = strategy_of(v); }
std::uint64_t ttl(const PyCacheConfig& self) { return self.value.ttl_seconds; }
void set_ttl(PyCacheConfig& self, std::uint64_t v) { self.value.ttl_seconds = v; }
std::uint64_t entries(const PyCacheConfig& self) { return self.value.max_entries; }
void set_entries(PyCacheConfig& self, std::uint64_t v) { self.value.max_entries = v; }

std::string config_repr(const PyCacheConfig& self) {
  return "CacheConfig(strategy=" + std::string(middleware::cache_strategy_name(self.value.strategy)) +
         ", ttl_seconds=" + std::to_string(self.value.ttl_seconds) +
         ", max_entries=" + std::to_string(self.value.max_entries) + ")";
}

PyCacheMiddleware make_middleware(std::optional<PyCacheConfig> config) { return {cache_config_or_default(config)}; }
std::string middleware_repr(const PyCacheMiddleware& self) {
  return "CacheMiddleware(ttl_seconds=" + std::to_string(self.config.ttl_seconds) +
         ", max_entries=" + std::to_string(self.config.max_entries) + ")";
}

}  // namespace

void PyClass<PyCacheConfig>::declare(nb::class_<PyCacheConfig>& cls) {
  // The defaults 300 and 1000 are repeated in the class docstring, which has to change with them.
  bind::constructor<&make>(cls, nb::kw_only(), nb::arg("strategy").none() = nb::none(),
                           nb::arg("ttl_seconds").none() = 300, nb::arg("max_entries").none() = 1000);
  bind::property<&strategy, &set_strategy>(cls, "strategy");
  bind::property<&ttl, &set_ttl>(cls, "ttl_seconds");
  bind::property<&entries, &set_entries>(cls, "max_entries");
  bind::method<&config_repr>(cls, "__repr__");
}

void PyClass<PyCacheMiddleware>::declare(nb::class_<PyCacheMiddleware>& cls) {
  bind::constructor<&make_middleware>(cls, nb::arg("config").none() = nb::none());
  bind::method<&cache_middleware_wrap>(
      cls, "wrap", nb::arg("model"),
      "Apply this middleware directly to a `CompletionModel`, returning\na new `CompletionModel` "
      "with caching behaviour.");
  bind::method<&middleware_repr>(cls, "__repr__");
}

namespace {
const bool registered = register_additions({
    {"CacheStrategy", &class_getter<PyCacheStrategy>},
    {"CacheConfig", &class_getter<PyCacheConfig>},
    {"CacheMiddleware", &class_getter<PyCacheMiddleware>},
});
}  // namespace

}  // namespace vornex::py
