// ModelPricing, PricingEntry, ModelCapabilities and ModelInfo: read-only records built once.
#include "py/llm/model_info.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <array>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {
namespace {

using OptF64 = std::optional<double>;

// Presents model descriptions and prices to Python as records. Constructors accept keywords only
// and fill an llm struct, the bound fields read from that struct, and the repr functions format
// numbers through opt_debug and its relatives. ModelInfo draws on two of the other records: its
// pricing is unwrapped from a PyModelPricing, and its capabilities are read from a dict by
// caps::from_dict. The last statement passes the class getters to register_additions.
std::string opt_debug(const OptF64& v) {
  return debug_optional(v, debug_f64);
}

// --- ModelPricing --------------------------------------------------------------------------------

namespace pricing {

// The outer braces build the wrapper and the inner ones the llm struct, by position. All four
// values have the same type, so a changed member order in llm::ModelPricing would still compile
// and mix up the prices.
PyModelPricing make(OptF64 input, OptF64 output, OptF64 per_image, OptF64 per_second) {
  return {{input, output, per_image, per_second}};
}
// Prints all four prices, including the unset ones, which debug_optional renders.
std::string repr(const PyModelPricing& self) {
  const llm::ModelPricing& p = self.value;
  return "ModelPricing(input_per_million=" + opt_debug(p.input_per_million) +
         ", output_per_million=" + opt_debug(p.output_per_million) +
         ", per_image=" + opt_debug(p.per_image) + ", per_second=" + opt_debug(p.per_second) + ")";
}

}  // namespace pricing

// --- PricingEntry --------------------------------------------------------------------------------

namespace entry {

// The two token prices are plain doubles and so must have a value, while the other two may be
// unset. Initialization is by position here too.
PyPricingEntry make(double input, double output, OptF64 per_image, OptF64 per_second) {
  return {{input, output, per_image, per_second}};
}
std::string repr(const PyPricingEntry& self) {
  const llm::PricingEntry& e = self.value;
  // The required prices go straight to plain_f64, because there is no unset case to show.
  return "PricingEntry(input_per_million=" + plain_f64(e.input_per_million) +
         ", output_per_million=" + plain_f64(e.output_per_million) +
         ", per_image=" + opt_debug(e.per_image) + ", per_second=" + opt_debug(e.per_second) + ")";
}

}  // namespace entry

// --- ModelCapabilities ---------------------------------------------------------------------------

namespace caps {

using C = llm::ModelCapabilities;
/// The flags in field order, with their keyword names.
constexpr std::array<std::pair<const char*, bool C::*>, 12> kFlags{{
    {"chat", &C::chat},
    {"streaming", &C::streaming},
    {"tool_use", &C::tool_use},
    {"structured_output", &C::structured_output},
    {"vision", &C::vision},
    {"image_generation", &C::image_generation},
    {"embeddings", &C::embeddings},
    {"video_generation", &C::video_generation},
    {"text_to_speech", &C::text_to_speech},
    {"speech_to_text", &C::speech_to_text},
    {"audio_generation", &C::audio_generation},
    {"three_d_generation", &C::three_d_generation},
}};

// Twelve flags of one type are passed on by position. The parameters, the struct members and the
// names in declare have to keep the same order, since the compiler cannot detect two swapped
// flags.
PyModelCapabilities make(bool chat, bool streaming, bool tool_use, bool structured_output,
                         bool vision, bool image_generation, bool embeddings, bool video_generation,
                         bool text_to_speech, bool speech_to_text, bool audio_generation,
                         bool three_d_generation) {
  return {{chat, streaming, tool_use, structured_output, vision, image_generation, embeddings,
           video_generation, text_to_speech, speech_to_text, audio_generation, three_d_generation}};
}
// Gives lower-case words, so the repr shows chat=true and not Python's True.
const char* flag(bool b) {
  return b ? "true" : "false";
}
// Shows four of the twelve flags: chat, streaming, tool_use and vision. The others can be read as
// attributes.
std::string repr(const PyModelCapabilities& self) {
  const C& c = self.value;
  // The explicit std::string is needed because two C strings cannot be joined with +.
  return std::string("ModelCapabilities(chat=") + flag(c.chat) +
         ", streaming=" + flag(c.streaming) + ", tool_use=" + flag(c.tool_use) +
         ", vision=" + flag(c.vision) + ")";
}

/// The flags of a capabilities dict: each key looked up in the dict's own storage, an absent
/// key false, a present value through the bool rule (its TypeError unprefixed).
C from_dict(nb::handle dict) {
  // A flag whose key is absent keeps the value it gets here, so the false default rests on how
  // llm::ModelCapabilities initializes its members.
  C out;
  for (const auto& [key, field] : kFlags) {
    // A missing key gives null with no Python exception set, so the loop simply goes on. Only
    // names in kFlags are looked up, and other keys in the dict are ignored: {"vision": True,
    // "foo": 1} sets vision and nothing else.
    PyObject* value = PyDict_GetItemString(dict.ptr(), key);  // borrowed; no subclass hooks
    if (value != nullptr) out.*field = extract_bool(value);
  }
  return out;
}

}  // namespace caps

// --- ModelInfo -----------------------------------------------------------------------------------

namespace info {

PyModelInfo make(std::string id, std::string provider, std::optional<std::string> name,
                 std::optional<std::uint64_t> context_length, std::optional<PyModelPricing> pricing,
                 std::optional<DictArg> capabilities) {
  // Filled by member name, so unlike the other make functions this one does not depend on the
  // member order of the struct.
  llm::ModelInfo v;
  v.id = std::move(id);
  v.provider = std::move(provider);
  v.name = std::move(name);
  v.context_length = context_length;
  // Copies the prices out of the wrapper, so the record does not refer to the pricing object that
  // was passed in.
  if (pricing) v.pricing = pricing->value;
  // Reads a dict, not a PyModelCapabilities. If a value in it is refused, the error leaves this
  // function before any ModelInfo exists. Without the argument the struct's default stays.
  if (capabilities) v.capabilities = caps::from_dict(capabilities->object);
  return {std::move(v)};
}
// Builds a new wrapper around a copy on each read, or gives None when no pricing was set.
std::optional<PyModelPricing> pricing(const PyModelInfo& self) {
  if (!self.value.pricing) return std::nullopt;
  return PyModelPricing{*self.value.pricing};
}
// Covers the ID, the provider and the context length; name, pricing and capabilities are not
// printed. The lambda formats a length that is set, turning 8192 into the text 8192.
std::string repr(const PyModelInfo& self) {
  return "ModelInfo(id=" + quoted_form(self.value.id) +
         ", provider=" + quoted_form(self.value.provider) + ", context_length=" +
         debug_optional(self.value.context_length,
                        [](std::uint64_t n) { return std::to_string(n); }) +
         ")";
}

}  // namespace info
}  // namespace

void PyClass<PyModelPricing>::declare(nb::class_<PyModelPricing>& cls) {
  // Every price defaults to None, so ModelPricing() is valid and has four unset prices.
  bind::constructor<&pricing::make>(
      cls, nb::kw_only(), nb::arg("input_per_million").none() = nb::none(),
      nb::arg("output_per_million").none() = nb::none(), nb::arg("per_image").none() = nb::none(),
      nb::arg("per_second").none() = nb::none());
  using P = llm::ModelPricing;
  // The first pointer leads from the wrapper to the llm struct, the second to the member. The
  // alias P only shortens these paths.
  bind::field<&PyModelPricing::value, &P::input_per_million>(
      cls, "input_per_million", "Cost per million input tokens in USD.");
  bind::field<&PyModelPricing::value, &P::output_per_million>(
      cls, "output_per_million", "Cost per million output tokens in USD.");
  bind::field<&PyModelPricing::value, &P::per_image>(cls, "per_image", "Cost per image in USD.");
  bind::field<&PyModelPricing::value, &P::per_second>(cls, "per_second",
                                                      "Cost per second of compute in USD.");
  cls.def("__repr__", &pricing::repr);
}

void PyClass<PyPricingEntry>::declare(nb::class_<PyPricingEntry>& cls) {
  // The token prices have no default and must be named in the call; per_image and per_second may
  // be left out.
  bind::constructor<&entry::make>(
      cls, nb::kw_only(), nb::arg("input_per_million").none(), nb::arg("output_per_million").none(),
      nb::arg("per_image").none() = nb::none(), nb::arg("per_second").none() = nb::none());
  using E = llm::PricingEntry;
  bind::field<&PyPricingEntry::value, &E::input_per_million>(
      cls, "input_per_million", "USD per million input (prompt) tokens.");
  bind::field<&PyPricingEntry::value, &E::output_per_million>(
      cls, "output_per_million", "USD per million output (completion) tokens.");
  bind::field<&PyPricingEntry::value, &E::per_image>(
      cls, "per_image", "USD per image (for image-generation / vision-input pricing).");
  bind::field<&PyPricingEntry::value, &E::per_second>(
      cls, "per_second", "USD per second of compute (for time-billed providers).");
  cls.def("__repr__", &entry::repr);
}

void PyClass<PyModelCapabilities>::declare(nb::class_<PyModelCapabilities>& cls) {
  // The names stand in the parameter order of caps::make. They also match the keys in kFlags, so
  // that the keyword arguments here and the capabilities dict of ModelInfo use the same spelling.
  bind::constructor<&caps::make>(
      cls, nb::kw_only(), nb::arg("chat").none() = false, nb::arg("streaming").none() = false,
      nb::arg("tool_use").none() = false, nb::arg("structured_output").none() = false,
      nb::arg("vision").none() = false, nb::arg("image_generation").none() = false,
      nb::arg("embeddings").none() = false, nb::arg("video_generation").none() = false,
      nb::arg("text_to_speech").none() = false, nb::arg("speech_to_text").none() = false,
      nb::arg("audio_generation").none() = false, nb::arg("three_d_generation").none() = false);
  using C = llm::ModelCapabilities;
  // Each flag has its own line because the member pointer is a template argument, which an
  // ordinary loop over kFlags could not supply. A new flag has to be added here, in kFlags, in
  // make and in the constructor names.
  bind::field<&PyModelCapabilities::value, &C::chat>(cls, "chat");
  bind::field<&PyModelCapabilities::value, &C::streaming>(cls, "streaming");
  bind::field<&PyModelCapabilities::value, &C::tool_use>(cls, "tool_use");
  bind::field<&PyModelCapabilities::value, &C::structured_output>(cls, "structured_output");
  bind::field<&PyModelCapabilities::value, &C::vision>(cls, "vision");
  bind::field<&PyModelCapabilities::value, &C::image_generation>(cls, "image_generation");
  bind::field<&PyModelCapabilities::value, &C::embeddings>(cls, "embeddings");
  bind::field<&PyModelCapabilities::value, &C::video_generation>(cls, "video_generation");
  bind::field<&PyModelCapabilities::value, &C::text_to_speech>(cls, "text_to_speech");
  bind::field<&PyModelCapabilities::value, &C::speech_to_text>(cls, "speech_to_text");
  bind::field<&PyModelCapabilities::value, &C::audio_generation>(cls, "audio_generation");
  bind::field<&PyModelCapabilities::value, &C::three_d_generation>(cls, "three_d_generation");
  cls.def("__repr__", &caps::repr);
}

void PyClass<PyModelInfo>::declare(nb::class_<PyModelInfo>& cls) {
  // Only id and provider lack a default. The names follow the parameter order of info::make.
  bind::constructor<&info::make>(
      cls, nb::kw_only(), nb::arg("id").none(), nb::arg("provider").none(),
      nb::arg("name").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("pricing").none() = nb::none(), nb::arg("capabilities").none() = nb::none());
  bind::field<&PyModelInfo::value, &llm::ModelInfo::id>(cls, "id");
  bind::field<&PyModelInfo::value, &llm::ModelInfo::name>(cls, "name");
  bind::field<&PyModelInfo::value, &llm::ModelInfo::provider>(cls, "provider");
  bind::field<&PyModelInfo::value, &llm::ModelInfo::context_length>(cls, "context_length");
  // Uses a getter and not a field, because the stored llm::ModelPricing has to be wrapped in
  // PyModelPricing, the type bound as a Python class.
  bind::getter<&info::pricing>(cls, "pricing");
  cls.def("__repr__", &info::repr);
}

namespace {

// Runs the registration as a side effect of initializing a static variable; its value is not read
// here. Each string is the name under which a class getter is registered, so a class added above
// also needs a row in this table.
const bool registered = register_additions({
    {"ModelPricing", &class_getter<PyModelPricing>},
    {"PricingEntry", &class_getter<PyPricingEntry>},
    {"ModelCapabilities", &class_getter<PyModelCapabilities>},
    {"ModelInfo", &class_getter<PyModelInfo>},
});

}  // namespace

}  // namespace vornex::py
