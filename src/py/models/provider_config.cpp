// ProviderConfig and ProviderCapabilities: read-only records, values copied in and out.
#include "py/models/provider_config.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/debug_form.h"
#include "py/extract.h"
#include "py/llm/model_info.h"

namespace vornex::py {

namespace {

namespace config {
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;

// Fills an engine-side record from the Python arguments and wraps it. Parameter order must match
// the argument list in `declare`; the first four are all optional text and the next three all
// optional integers, so a swap within either group would compile.
PyProviderConfig make(OptText name, OptText model_id, OptText provider_id, OptText base_url,
                      OptU64 context_length, OptU64 max_output_tokens, OptU64 vram_estimate_bytes,
                      std::optional<PyModelPricing> pricing,
                      std::optional<PyModelCapabilities> capabilities) {
  ProviderConfig c;
  c.name = std::move(name);
  c.model_id = std::move(model_id);
  c.provider_id = std::move(provider_id);
  c.base_url = std::move(base_url);
  c.context_length = context_length;
  c.max_output_tokens = max_output_tokens;
  c.vram_estimate_bytes = vram_estimate_bytes;
  // Pricing and capabilities arrive in their Python wrapper types, and only the wrapped value is
  // copied in. When the argument is absent, the field stays absent.
  if (pricing) c.pricing = pricing->value;
  if (capabilities) c.capabilities = capabilities->value;
  // The braces initialize the wrapper's `value` member, moving the finished record in rather than
  // copying its strings.
  return {std::move(c)};
}

// Takes a pointer to member as its parameter, so one template serves both text and integer fields.
// The `auto` return gives a copy, so the caller cannot alter the record through the result.
template <auto Field>
auto get(const PyProviderConfig& self) {
  return self.value.*Field;
}
// The generic getter would return the engine type, so this one wraps the value in its Python
// class. Each read builds a new wrapper from a copy.
std::optional<PyModelPricing> pricing(const PyProviderConfig& self) {
  if (!self.value.pricing) return std::nullopt;
  return PyModelPricing{*self.value.pricing};
}
// Same wrapping as for pricing; an absent value is tested first, because dereferencing an empty
// optional is undefined.
std::optional<PyModelCapabilities> capabilities(const PyProviderConfig& self) {
  if (!self.value.capabilities) return std::nullopt;
  return PyModelCapabilities{*self.value.capabilities};
}
// Shows just the three identifying fields, with the provider before the model, unlike the
// constructor's order. Sizes, base URL, pricing and capabilities are not part of the text.
std::string repr(const PyProviderConfig& self) {
  const ProviderConfig& c = self.value;
  return "ProviderConfig(name=" + debug_optional(c.name, quoted_form) +
         ", provider_id=" + debug_optional(c.provider_id, quoted_form) +
         ", model_id=" + debug_optional(c.model_id, quoted_form) + ")";
}
}  // namespace config

namespace capabilities {
PyProviderCapabilities make(bool streaming, bool tool_calling, bool structured_output, bool vision,
                            bool model_listing, bool embeddings) {
  // The outer braces build the wrapper and the inner ones fill the record by position. All six
  // values are bool, so a changed order in the record, here or in the binding would compile and
  // silently mix up flags.
  return {{streaming, tool_calling, structured_output, vision, model_listing, embeddings}};
}
// The parameter type admits only bool members of the record, so naming any other kind of field
// fails to compile.
template <bool ProviderCapabilities::*Field>
bool get(const PyProviderCapabilities& self) {
  return self.value.*Field;
}
// Prints four of the six flags, in lowercase: with only streaming set, the text is
// ProviderCapabilities(streaming=true, tool_calling=false, vision=false, embeddings=false).
std::string repr(const PyProviderCapabilities& self) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  const ProviderCapabilities& c = self.value;
  // The first piece must be a `std::string`, since `flag` returns a C string and two C strings
  // cannot be joined with +.
  return std::string("ProviderCapabilities(streaming=") + flag(c.streaming) +
         ", tool_calling=" + flag(c.tool_calling) + ", vision=" + flag(c.vision) +
         ", embeddings=" + flag(c.embeddings) + ")";
}
}  // namespace capabilities

}  // namespace

void PyClass<PyProviderConfig>::declare(nb::class_<PyProviderConfig>& cls) {
  using C = ProviderConfig;
  // Every argument is keyword-only and defaults to None, so an empty call is valid and gives a
  // record with all fields absent.
  bind::constructor<&config::make>(
      cls, nb::kw_only(), nb::arg("name").none() = nb::none(),
      nb::arg("model_id").none() = nb::none(), nb::arg("provider_id").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("max_output_tokens").none() = nb::none(),
      nb::arg("vram_estimate_bytes").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("capabilities").none() = nb::none());
  bind::getter<&config::get<&C::name>>(cls, "name", "");
  bind::getter<&config::get<&C::model_id>>(cls, "model_id", "");
  bind::getter<&config::get<&C::provider_id>>(cls, "provider_id", "");
  bind::getter<&config::get<&C::base_url>>(cls, "base_url", "");
  bind::getter<&config::get<&C::context_length>>(cls, "context_length", "");
  bind::getter<&config::get<&C::max_output_tokens>>(cls, "max_output_tokens", "");
  bind::getter<&config::get<&C::vram_estimate_bytes>>(cls, "vram_estimate_bytes", "");
  // These two use their own getters instead of the template because their values need wrapping.
  bind::getter<&config::pricing>(cls, "pricing", "");
  bind::getter<&config::capabilities>(cls, "capabilities", "");
  bind::method<&config::repr>(cls, "__repr__");
}

void PyClass<PyProviderCapabilities>::declare(nb::class_<PyProviderCapabilities>& cls) {
  using C = ProviderCapabilities;
  // Flags left out are false, so ProviderCapabilities(vision=True) declares vision and nothing
  // else.
  bind::constructor<&capabilities::make>(
      cls, nb::kw_only(), nb::arg("streaming").none() = false,
      nb::arg("tool_calling").none() = false, nb::arg("structured_output").none() = false,
      nb::arg("vision").none() = false, nb::arg("model_listing").none() = false,
      nb::arg("embeddings").none() = false);
  bind::getter<&capabilities::get<&C::streaming>>(cls, "streaming", "");
  bind::getter<&capabilities::get<&C::tool_calling>>(cls, "tool_calling", "");
  bind::getter<&capabilities::get<&C::structured_output>>(cls, "structured_output", "");
  bind::getter<&capabilities::get<&C::vision>>(cls, "vision", "");
  bind::getter<&capabilities::get<&C::model_listing>>(cls, "model_listing", "");
  bind::getter<&capabilities::get<&C::embeddings>>(cls, "embeddings", "");
  bind::method<&capabilities::repr>(cls, "__repr__");
}

namespace {
// Runs during static initialization and makes both classes known by their Python names; the bool
// itself only gives the call a place to run.
const bool registered = register_additions({
    {"ProviderCapabilities", &class_getter<PyProviderCapabilities>},
    {"ProviderConfig", &class_getter<PyProviderConfig>},
});
}  // namespace

}  // namespace vornex::py
