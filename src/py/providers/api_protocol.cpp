// AuthMethod, OpenAiCompatConfig and ApiProtocol for Python.
#include "py/providers/api_protocol.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Backs the Python constructor. The four strings are required; a None `auth_method` turns into
// Bearer, and None for the header or query lists leaves the engine struct's own default in place.
// The result wraps the engine config by value, so the Python object owns its settings.
PyOpenAiCompatConfig make_config(std::string provider_name, std::string base_url,
                                 std::string api_key, std::string default_model,
                                 std::optional<PyAuthMethod> auth_method,
                                 std::optional<std::string> api_key_header,
                                 std::optional<Pairs> extra_headers,
                                 std::optional<Pairs> query_params, bool supports_model_listing) {
  providers::openai::OpenAiCompatConfig c;
  c.provider_name = std::move(provider_name);
  c.base_url = std::move(base_url);
  c.api_key = std::move(api_key);
  c.default_model = std::move(default_model);
  using Kind = providers::openai::AuthMethod::Kind;
  // The member's number is cast unchecked, so the Python enum and the engine's `Kind` have to
  // number the schemes alike. Reordering one side alone would still compile and pick another
  // scheme.
  Kind kind = auth_method ? static_cast<Kind>(auth_method->value) : Kind::Bearer;
  if (kind == Kind::ApiKeyHeader) {
    // Has to come before the dereference below: reading an empty optional is undefined behaviour.
    if (!api_key_header)
      raise_py(PyExc_ValueError, "AuthMethod.ApiKeyHeader requires api_key_header to be set");
    // This kind needs a header name along with it, so it goes through the engine's factory; the
    // other kinds are complete once `kind` is set.
    c.auth_method = providers::openai::AuthMethod::api_key_header(std::move(*api_key_header));
  } else {
    c.auth_method.kind = kind;  // any header name given is forgotten
  }
  // None and an empty list differ: None skips the assignment, while an empty list replaces the
  // default. As a vector of pairs, the argument keeps the order given and may hold the same name
  // twice.
  if (extra_headers) c.extra_headers = std::move(*extra_headers);
  if (query_params) c.query_params = std::move(*query_params);
  c.supports_model_listing = supports_model_listing;
  return {std::move(c)};
}

// Extra headers and query parameters can hold credentials as well and are left out too.
std::string config_repr(const PyOpenAiCompatConfig& self) {
  // The key is never shown.
  return "OpenAiCompatConfig(provider_name=" + quoted_form(self.value.provider_name) +
         ", base_url=" + quoted_form(self.value.base_url) +
         ", default_model=" + quoted_form(self.value.default_model) + ")";
}

// Filling the engine's `openai` member is what marks this variant; the kind, config and repr
// functions below test nothing else.
PyApiProtocol protocol_openai(PyOpenAiCompatConfig config) {
  return {providers::custom::ApiProtocol{std::move(config.value)}};
}
// A default-constructed engine value has no `openai` config, and that absence is the custom
// variant.
PyApiProtocol protocol_custom() {
  return {};
}
// Derived on each read instead of stored, so it cannot disagree with `config`.
std::string protocol_kind(const PyApiProtocol& self) {
  return self.value.openai ? "openai" : "custom";
}
// Each read copies the embedded config into a new Python object, the key included.
std::optional<PyOpenAiCompatConfig> protocol_config(const PyApiProtocol& self) {
  if (!self.value.openai) return std::nullopt;
  return PyOpenAiCompatConfig{*self.value.openai};
}
// The custom case must return first, since the rest reads through `openai`.
std::string protocol_repr(const PyApiProtocol& self) {
  if (!self.value.openai) return "ApiProtocol.custom()";
  return "ApiProtocol.openai(provider_name=" + quoted_form(self.value.openai->provider_name) +
         ", base_url=" + quoted_form(self.value.openai->base_url) + ")";
}

}  // namespace

void PyClass<PyAuthMethod>::declare(nb::class_<PyAuthMethod>& cls) {
  declare_enum(cls);
}

void PyClass<PyOpenAiCompatConfig>::declare(nb::class_<PyOpenAiCompatConfig>& cls) {
  // Names are paired with the parameters of `make_config` by position. Swapping `base_url` and
  // `api_key` here would still compile, since both are strings, and would put the key into the
  // URL.
  bind::constructor<&make_config>(
      cls, nb::kw_only(), nb::arg("provider_name"), nb::arg("base_url"), nb::arg("api_key"),
      nb::arg("default_model"), nb::arg("auth_method").none() = nb::none(),
      nb::arg("api_key_header").none() = nb::none(), nb::arg("extra_headers").none() = nb::none(),
      nb::arg("query_params").none() = nb::none(), nb::arg("supports_model_listing") = false);
  // Only three settings are bound as attributes. The key, auth method, headers and query
  // parameters can be passed in but not read back through this class.
  bind::field<&PyOpenAiCompatConfig::value, &providers::openai::OpenAiCompatConfig::provider_name>(
      cls, "provider_name");
  bind::field<&PyOpenAiCompatConfig::value, &providers::openai::OpenAiCompatConfig::base_url>(
      cls, "base_url");
  bind::field<&PyOpenAiCompatConfig::value, &providers::openai::OpenAiCompatConfig::default_model>(
      cls, "default_model");
  bind::method<&config_repr>(cls, "__repr__");
}

void PyClass<PyApiProtocol>::declare(nb::class_<PyApiProtocol>& cls) {
  bind::static_method<&protocol_openai>(
      cls, "openai", nb::arg("config"),
      "Build an OpenAI-protocol selector wrapping the supplied config.");
  bind::static_method<&protocol_custom>(cls, "custom",
                                        "Build a host-dispatch (user-defined) protocol selector.");
  bind::getter<&protocol_kind>(cls, "kind",
                               "String discriminator: ``\"openai\"`` or ``\"custom\"``.");
  bind::getter<&protocol_config>(cls, "config",
                                 "The embedded configuration for the openai variant,\n"
                                 "or None for the custom variant.");
  bind::method<&protocol_repr>(cls, "__repr__");
}

namespace {
// Initializing this constant is what runs the registration; its value is not read here. A class
// left out of the table is not registered by this code.
const bool registered = register_additions({
    {"AuthMethod", &class_getter<PyAuthMethod>},
    {"OpenAiCompatConfig", &class_getter<PyOpenAiCompatConfig>},
    {"ApiProtocol", &class_getter<PyApiProtocol>},
});
}  // namespace

}  // namespace vornex::py
