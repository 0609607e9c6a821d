// TokenUsage and RetryConfig: value classes whose holders always copy their fields.
#include "py/llm/token_usage.h"

#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/extract.h"

namespace vornex::py {
namespace {

// --- TokenUsage ------------------------------------------------------------------------------------

namespace usage {

// Binds two small value classes to Python and converts them at the boundary with the engine. The
// functions in `usage` and `retry` work on the wrapper structs, and the two `declare` bodies
// attach them to the Python classes as constructors, properties and methods. Token counts get
// getters only, while retry settings can also be written field by field. Other bindings use the
// three conversion functions near the end to turn engine values into Python objects or Python
// arguments into engine values.
PyTokenUsage make(std::uint32_t prompt, std::uint32_t completion, std::uint32_t total, std::uint32_t reasoning,
                  std::uint32_t cached_input, std::uint32_t audio_input, std::uint32_t audio_output) {
  // The seven counts are matched by position and share one type, so swapping two of them would
  // still compile and mislabel the numbers.
  return {{prompt, completion, total, reasoning, cached_input, audio_input, audio_output}};
}
PyTokenUsage zero() { return {core::TokenUsage::zero()}; }
// Both operands stay unchanged. The behaviour at the top of the 32-bit range is decided by
// `core::TokenUsage::add`, not here.
PyTokenUsage add(const PyTokenUsage& self, const PyTokenUsage& other) { return {self.value.add(other.value)}; }
// Shows four of the seven counts. Objects that differ only in cached input or audio counts print
// the same text.
std::string repr(const PyTokenUsage& self) {
  const core::TokenUsage& u = self.value;
  return "TokenUsage(prompt=" + std::to_string(u.prompt_tokens) + ", completion=" + std::to_string(u.completion_tokens) +
         ", total=" + std::to_string(u.total_tokens) + ", reasoning=" + std::to_string(u.reasoning_tokens) + ")";
}

// One body serves all counters: with the member as a template argument, each `count<&U::...>` is a
// separate plain function that `bind::getter` can take as its own template argument. A counter of
// another type would not match this template.
template <std::uint32_t core::TokenUsage::*Field>
std::uint32_t count(const PyTokenUsage& self) {
  return self.value.*Field;
}

}  // namespace usage

// --- RetryConfig -----------------------------------------------------------------------------------

namespace retry {

PyRetryConfig make(std::uint32_t max_retries, std::uint64_t initial_delay_ms, std::uint64_t max_delay_ms,
                   bool honor_retry_after, bool jitter) {
  // Filled after construction because the struct has a `Borrowable` base: in nested braces, as
  // used for `PyTokenUsage`, the first inner brace would initialize that base instead of `value`.
  PyRetryConfig out;
  // Matched by position: the two delays share a type, and so do the two flags, so a swap within
  // either pair would compile unnoticed.
  out.value = {max_retries, initial_delay_ms, max_delay_ms, honor_retry_after, jitter};
  return out;
}

// Plain `auto` returns a copy, so a caller never holds a reference into an object whose fields can
// change.
template <auto Field>
auto get(const PyRetryConfig& self) {
  return self.value.*Field;
}
template <auto Field, typename V>
void set(PyRetryConfig& self, V value) {
  self.value.*Field = value;
}

// The two flags are left out of the text.
std::string repr(const PyRetryConfig& self) {
  return "RetryConfig(max_retries=" + std::to_string(self.value.max_retries) +
         ", initial_delay_ms=" + std::to_string(self.value.initial_delay_ms) +
         ", max_delay_ms=" + std::to_string(self.value.max_delay_ms) + ")";
}

}  // namespace retry
}  // namespace

void PyClass<PyTokenUsage>::declare(nb::class_<PyTokenUsage>& cls) {
  // The total is taken as given and not derived: `TokenUsage(prompt_tokens=3,
  // completion_tokens=4).total_tokens` is 0.
  bind::constructor<&usage::make>(cls, nb::kw_only(), nb::arg("prompt_tokens").none() = 0,
                                  nb::arg("completion_tokens").none() = 0, nb::arg("total_tokens").none() = 0,
                                  nb::arg("reasoning_tokens").none() = 0, nb::arg("cached_input_tokens").none() = 0,
                                  nb::arg("audio_input_tokens").none() = 0, nb::arg("audio_output_tokens").none() = 0);
  using U = core::TokenUsage;
  bind::getter<&usage::count<&U::prompt_tokens>>(cls, "prompt_tokens");
  bind::getter<&usage::count<&U::completion_tokens>>(cls, "completion_tokens");
  bind::getter<&usage::count<&U::total_tokens>>(cls, "total_tokens");
  bind::getter<&usage::count<&U::reasoning_tokens>>(cls, "reasoning_tokens");
  bind::getter<&usage::count<&U::cached_input_tokens>>(cls, "cached_input_tokens");
  bind::getter<&usage::count<&U::audio_input_tokens>>(cls, "audio_input_tokens");
  bind::getter<&usage::count<&U::audio_output_tokens>>(cls, "audio_output_tokens");
  bind::static_method<&usage::zero>(
      cls, "zero",
      "Construct a zero-initialised `TokenUsage` (every counter is `0`).\n\n"
      "Equivalent to calling the class with no arguments; an explicit factory for call sites\n"
      "that build running tallies.");
  bind::method<&usage::add>(cls, "add", nb::arg("other").none(),
                            "Saturating field-wise addition: returns a new `TokenUsage` whose\n"
                            "counters are `self + other`.\n\n"
                            "`TokenUsage` is a frozen value, so this returns a new instance instead of\n"
                            "changing `self`; high-volume roll-ups are better done in the engine's\n"
                            "workflow and pipeline machinery.");
  cls.def("__repr__", &usage::repr);
}

void PyClass<PyRetryConfig>::declare(nb::class_<PyRetryConfig>& cls) {
  using R = core::RetryConfig;
  // These defaults are repeated in the class docstring, both in its signature line and in its
  // text, so a change here has to be made there too.
  bind::constructor<&retry::make>(cls, nb::kw_only(), nb::arg("max_retries").none() = 3,
                                  nb::arg("initial_delay_ms").none() = 1000, nb::arg("max_delay_ms").none() = 30000,
                                  nb::arg("honor_retry_after").none() = true, nb::arg("jitter").none() = true);
  bind::property<&retry::get<&R::max_retries>, &retry::set<&R::max_retries, std::uint32_t>>(cls, "max_retries");
  bind::property<&retry::get<&R::initial_delay_ms>, &retry::set<&R::initial_delay_ms, std::uint64_t>>(
      cls, "initial_delay_ms");
  bind::property<&retry::get<&R::max_delay_ms>, &retry::set<&R::max_delay_ms, std::uint64_t>>(cls, "max_delay_ms");
  bind::property<&retry::get<&R::honor_retry_after>, &retry::set<&R::honor_retry_after, bool>>(cls,
                                                                                                "honor_retry_after");
  bind::property<&retry::get<&R::jitter>, &retry::set<&R::jitter, bool>>(cls, "jitter");
  // The temporary `SharedRef` lives until the return expression ends, so it covers the whole of
  // `retry::repr`. `TokenUsage` has no setters and binds its repr directly.
  cls.def("__repr__", [](const PyRetryConfig& self) { return retry::repr(SharedRef<PyRetryConfig>(self).get()); });
}

nb::object token_usage_to_py(const core::TokenUsage& usage) { return new_class_object(PyTokenUsage{usage}); }

core::TokenUsage token_usage_arg(nb::handle value, const char* arg) {
  return bind::detail::load_param<PyTokenUsage>(value, arg).value;
}

std::shared_ptr<const core::RetryConfig> retry_config_arg(nb::handle value, const char* arg) {
  // Tested before loading, so that None becomes a null pointer. Callers can thus tell "no config
  // given" from a config that holds the default values.
  if (value.is_none()) return nullptr;
  // The copy is a snapshot: setting a field on the Python object afterwards does not change what
  // the engine holds.
  return std::make_shared<const core::RetryConfig>(bind::detail::load_param<PyRetryConfig>(value, arg).value);
}

namespace {

// The constant exists for its initializer, which makes the registration call during static
// initialization. Only the addresses of the class getters are passed, so neither getter runs on
// this line.
const bool registered = register_additions({
    {"TokenUsage", &class_getter<PyTokenUsage>},
    {"RetryConfig", &class_getter<PyRetryConfig>},
});

}  // namespace

}  // namespace vornex::py
