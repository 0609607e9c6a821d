// RetryStack, RetryMiddleware and RetryHttpClient: configurations copied in and out, never shared with Python.
#include "py/middleware/retry_classes.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/llm/token_usage.h"
#include "py/models/model.h"

namespace vornex::py {
namespace {

using Scope = std::shared_ptr<const core::RetryConfig> middleware::RetryStack::*;

// A null pointer means the scope is unset, which differs from a scope set to a default config. A
// given config is copied into a new constant object, so later edits to the Python one do not reach
// the stack.
std::shared_ptr<const core::RetryConfig> install(const std::optional<PyRetryConfig>& config) {
  return config ? std::make_shared<const core::RetryConfig>(config->value) : nullptr;
}

// The reverse of `install`: an unset scope becomes None, and a set one a fresh copy. Editing the
// object read from `stack.step` leaves the stack unchanged until it is assigned back.
std::optional<PyRetryConfig> copy_out(const std::shared_ptr<const core::RetryConfig>& config) {
  if (!config) return std::nullopt;
  PyRetryConfig out;
  out.value = *config;
  return out;
}

// For places where a config is sure to exist, so unlike `copy_out` it has no empty case.
PyRetryConfig wrap(const core::RetryConfig& config) {
  PyRetryConfig out;
  out.value = config;
  return out;
}

// Unlike `install`, None turns into default settings here, because the middleware and the HTTP
// client store a plain config with no unset state.
core::RetryConfig config_or_default(const std::optional<PyRetryConfig>& config) {
  return config ? config->value : core::RetryConfig{};
}

namespace stack {

PyRetryStack make(std::optional<PyRetryConfig> provider, std::optional<PyRetryConfig> pipeline,
                  std::optional<PyRetryConfig> workflow, std::optional<PyRetryConfig> step) {
  PyRetryStack out;
  // Filled by position. All four scopes have the same type, so the compiler would not notice two
  // of them swapped.
  out.value = {install(provider), install(pipeline), install(workflow), install(step)};
  return out;
}

// The scope is a template argument, so one body serves all four properties and each instantiation
// is a distinct function that `bind::property` can take.
template <Scope S>
std::optional<PyRetryConfig> get(const PyRetryStack& self) {
  return copy_out(self.value.*S);
}
template <Scope S>
void set(PyRetryStack& self, std::optional<PyRetryConfig> config) {
  // Assigning None clears the scope, so `resolve` passes over it.
  self.value.*S = install(config);
}

PyRetryConfig resolve(const PyRetryStack& self, std::optional<PyRetryConfig> call) {
  // With only provider and step set, `resolve()` yields the step's config and `resolve(c)` yields
  // `c`, by the precedence documented on the binding. The first branch spells out the optional
  // type so that `std::nullopt` can convert to it.
  return wrap(self.value.resolve(call ? std::optional<core::RetryConfig>(call->value) : std::nullopt));
}

// Shows which scopes are set, not their contents: with provider and step filled it reads
// `RetryStack(provider=true, pipeline=false, workflow=false, step=true)`.
std::string repr(const PyRetryStack& self) {
  auto set = [](const auto& scope) { return scope ? "true" : "false"; };
  const auto& s = self.value;
  return std::string("RetryStack(provider=") + set(s.provider) + ", pipeline=" + set(s.pipeline) +
         ", workflow=" + set(s.workflow) + ", step=" + set(s.step) + ")";
}

}  // namespace stack

PyRetryMiddleware make_middleware(std::optional<PyRetryConfig> config) { return {config_or_default(config)}; }
std::string middleware_repr(const PyRetryMiddleware& self) {
  return "RetryMiddleware(max_retries=" + std::to_string(self.config.max_retries) +
         ", initial_delay_ms=" + std::to_string(self.config.initial_delay_ms) +
         ", max_delay_ms=" + std::to_string(self.config.max_delay_ms) + ")";
}

PyRetryHttpClient make_http(std::optional<PyRetryConfig> config) { return {config_or_default(config)}; }
// Returns a copy, and the property is bound without a setter, so Python cannot change the captured
// config through it.
PyRetryConfig http_config(const PyRetryHttpClient& self) { return wrap(self.config); }
std::string http_repr(const PyRetryHttpClient& self) {
  return "RetryHttpClient(max_retries=" + std::to_string(self.config.max_retries) +
         ", initial_delay_ms=" + std::to_string(self.config.initial_delay_ms) + ")";
}

}  // namespace

void PyClass<PyRetryStack>::declare(nb::class_<PyRetryStack>& cls) {
  using S = middleware::RetryStack;
  bind::constructor<&stack::make>(cls, nb::kw_only(), nb::arg("provider").none() = nb::none(),
                                  nb::arg("pipeline").none() = nb::none(), nb::arg("workflow").none() = nb::none(),
                                  nb::arg("step").none() = nb::none());
  // Getter and setter must name the same scope. As all four share a type, a mismatched pair would
  // still compile and would read one scope while writing another.
  bind::property<&stack::get<&S::provider>, &stack::set<&S::provider>>(cls, "provider",
                                                                       "Provider-level default (lowest priority).");
  bind::property<&stack::get<&S::pipeline>, &stack::set<&S::pipeline>>(cls, "pipeline", "Pipeline-level default.");
  bind::property<&stack::get<&S::workflow>, &stack::set<&S::workflow>>(cls, "workflow", "Workflow-level override.");
  bind::property<&stack::get<&S::step>, &stack::set<&S::step>>(cls, "step",
                                                               "Step-level override (highest priority before per-call).");
  bind::method<&stack::resolve>(cls, "resolve", nb::arg("call").none() = nb::none(),
                                "Resolve the stack against an optional per-call override and return\n"
                                "the effective `RetryConfig`. Precedence: call > step > workflow >\n"
                                "pipeline > provider; falls back to `RetryConfig()` defaults.");
  bind::method<&stack::repr>(cls, "__repr__");
}

void PyClass<PyRetryMiddleware>::declare(nb::class_<PyRetryMiddleware>& cls) {
  bind::constructor<&make_middleware>(cls, nb::arg("config").none() = nb::none());
  bind::method<&retry_middleware_wrap>(cls, "wrap", nb::arg("model"),
                                       "Apply this middleware directly to a `CompletionModel`, "
                                       "returning\na new `CompletionModel` with retry behaviour.");
  bind::method<&middleware_repr>(cls, "__repr__");
}

void PyClass<PyRetryHttpClient>::declare(nb::class_<PyRetryHttpClient>& cls) {
  bind::constructor<&make_http>(cls, nb::arg("config").none() = nb::none());
  bind::getter<&http_config>(cls, "config", "The captured retry configuration.");
  bind::method<&http_repr>(cls, "__repr__");
}

namespace {
// Runs during static initialisation, pairing each Python name with the getter for its class.
const bool registered = register_additions({
    {"RetryStack", &class_getter<PyRetryStack>},
    {"RetryMiddleware", &class_getter<PyRetryMiddleware>},
    {"RetryHttpClient", &class_getter<PyRetryHttpClient>},
});
}  // namespace

}  // namespace vornex::py
