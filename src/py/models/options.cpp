// CompletionOptions: sampling settings, a model override and a response format.
#include "py/models/options.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/extract.h"
#include "py/llm/agent_tool.h"
#include "py/llm/class_util.h"

namespace vornex::py {
namespace {

using Self = PyCompletionOptions;

/// `tools`: None, or a sequence (never a str) of `ToolDef` objects, kept by reference in iteration
/// order.
std::optional<std::vector<PyRef>> tools_from(nb::handle tools) {
  // None and an empty sequence stay distinct: None gives an absent list, while [] gives a present
  // list of length zero, and the getter below returns None for the first and [] for the second.
  if (tools.is_none()) return std::nullopt;
  // A null type object is taken to mean that a Python exception is already pending, which
  // `nb::python_error` picks up. The lookup sits outside the try block, so its failure is not
  // reported as a problem with the `tools` argument.
  PyObject* type = lazy_type_object<PyToolDef>();
  if (type == nullptr) throw nb::python_error();
  std::vector<PyRef> out;
  try {
    for_each_sequence_item(tools, [&](nb::handle item) {
      // The check accepts instances of `ToolDef` subclasses too. One wrong item rejects the whole
      // sequence, because `out` is local and is dropped when the error leaves.
      if (!PyObject_TypeCheck(item.ptr(), reinterpret_cast<PyTypeObject*>(type)))
        raise_type_error(item, "ToolDef");
      // Borrowing adds a reference, so each tool stays alive even if the caller's sequence is
      // changed or freed later.
      out.emplace_back(nb::borrow(item));
    });
  } catch (nb::python_error& e) {
    // Python errors from the iteration or the item check are rethrown in a form that names the
    // argument. The constructor and the property setter both come through here, so they report bad
    // tools alike.
    throw argument_error(std::move(e), "tools");
  }
  return out;
}

// Builds the record from the Python arguments, in the order that `declare` lists them. The
// sampling numbers arrive as double and are narrowed to float, so 0.7 is stored as the nearest
// float and reads back as about 0.699999988.
Self make(std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
          std::optional<double> top_p, std::optional<std::string> model, nb::object tools,
          nb::object response_format) {
  Self out;
  // This is the conversion that can reject its input, and it runs before the other fields are
  // filled in.
  out.tools = tools_from(tools);
  if (temperature) out.temperature = static_cast<float>(*temperature);
  out.max_tokens = max_tokens;
  if (top_p) out.top_p = static_cast<float>(*top_p);
  out.model = std::move(model);
  // None leaves the reference empty, and the getter turns that back into None. Any other object is
  // kept as it is, without a check of whether it has a JSON form.
  if (!response_format.is_none()) out.response_format = PyRef(response_format);
  return out;
}

// Float to double is exact, so the value returned is precisely the stored float, not the double
// first passed in. An absent value stays absent.
std::optional<double> widen(std::optional<float> v) {
  return v ? std::optional<double>(*v) : std::nullopt;
}

std::optional<double> temperature(const Self& self) {
  return widen(self.temperature);
}
// None clears the setting; a number is narrowed to float just as in the constructor, so both ways
// of setting it read back the same.
void set_temperature(Self& self, std::optional<double> v) {
  self.temperature = v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
}
std::optional<std::uint32_t> max_tokens(const Self& self) {
  return self.max_tokens;
}
void set_max_tokens(Self& self, std::optional<std::uint32_t> v) {
  self.max_tokens = v;
}
std::optional<double> top_p(const Self& self) {
  return widen(self.top_p);
}
void set_top_p(Self& self, std::optional<double> v) {
  self.top_p = v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
}
std::optional<std::string> model(const Self& self) {
  return self.model;
}
void set_model(Self& self, std::optional<std::string> v) {
  self.model = std::move(v);
}
// Builds a new list on each read, holding the same tool objects. Appending to the returned list
// therefore leaves the options unchanged; to add a tool, assign a whole new sequence to the
// property.
nb::object tools(const Self& self) {
  if (!self.tools) return nb::none();
  nb::list out;
  for (const PyRef& tool : *self.tools) out.append(tool.object());
  return out;
}
void set_tools(Self& self, nb::object v) {
  // The conversion finishes before the assignment starts, so a rejected value leaves the earlier
  // tools in place.
  self.tools = tools_from(v);
}
// Hands back the same object that was stored, so changes made to a mutable response format through
// it are seen by these options as well.
nb::object response_format(const Self& self) {
  return self.response_format ? self.response_format.object() : nb::none();
}
void set_response_format(Self& self, nb::object v) {
  // None is stored as an empty reference rather than as a reference to None, which keeps the truth
  // test in the getter and the one rule for "not set" valid.
  self.response_format = v.is_none() ? PyRef() : PyRef(v);
}

}  // namespace

void PyClass<PyCompletionOptions>::declare(nb::class_<PyCompletionOptions>& cls) {
  // The argument names are matched to the parameters of `make` by position, so a reordering must
  // be done in both places. There is no keyword-only marker here, so callers may pass these
  // positionally and their order is part of the Python interface.
  bind::constructor<&make>(
      cls, nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("top_p").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("tools").none() = nb::none(), nb::arg("response_format").none() = nb::none());
  bind::property<&temperature, &set_temperature>(cls, "temperature",
                                                 "Sampling temperature (0.0 to 2.0).");
  bind::property<&max_tokens, &set_max_tokens>(cls, "max_tokens",
                                               "Maximum number of tokens to generate.");
  bind::property<&top_p, &set_top_p>(cls, "top_p", "Nucleus sampling parameter.");
  bind::property<&model, &set_model>(cls, "model", "Model override for this request.");
  bind::property<&tools, &set_tools>(cls, "tools", "Tool definitions for function calling.");
  bind::property<&response_format, &set_response_format>(
      cls, "response_format", "Response format (a JSON-compatible value).");
}

namespace {
namespace provider_options {

using Self = PyProviderOptions;

// Three parameters of the same type: swapping two of them here or in the binding still compiles,
// but puts values in the wrong fields.
Self make(std::optional<std::string> api_key, std::optional<std::string> model,
          std::optional<std::string> base_url) {
  Self out;
  out.api_key = std::move(api_key);
  out.model = std::move(model);
  out.base_url = std::move(base_url);
  return out;
}
std::optional<std::string> api_key(const Self& self) {
  return self.api_key;
}
void set_api_key(Self& self, std::optional<std::string> v) {
  self.api_key = std::move(v);
}
std::optional<std::string> model(const Self& self) {
  return self.model;
}
void set_model(Self& self, std::optional<std::string> v) {
  self.model = std::move(v);
}
std::optional<std::string> base_url(const Self& self) {
  return self.base_url;
}
void set_base_url(Self& self, std::optional<std::string> v) {
  self.base_url = std::move(v);
}

// The key is a secret: the representation never shows it.
std::string repr(const Self& self) {
  return "ProviderOptions(model=" + debug_optional(self.model, quoted_form) +
         ", base_url=" + debug_optional(self.base_url, quoted_form) + ")";
}

}  // namespace provider_options
}  // namespace

void PyClass<PyProviderOptions>::declare(nb::class_<PyProviderOptions>& cls) {
  namespace po = provider_options;
  // With `kw_only` first, no option can be passed by position, so a key cannot land in another
  // field through argument order.
  bind::constructor<&po::make>(cls, nb::kw_only(), nb::arg("api_key").none() = nb::none(),
                               nb::arg("model").none() = nb::none(),
                               nb::arg("base_url").none() = nb::none());
  bind::property<&po::api_key, &po::set_api_key>(cls, "api_key", "");
  bind::property<&po::model, &po::set_model>(cls, "model", "");
  bind::property<&po::base_url, &po::set_base_url>(cls, "base_url", "");
  bind::method<&po::repr>(cls, "__repr__");
}

namespace {

/// A getter and setter pair for one text field of an options record.
template <typename Self, auto Field>
auto get_field(const Self& self) {
  // The plain `auto` return type drops references, so the caller gets a copy of the field and
  // never a view into the record.
  return self.*Field;
}
// `V` is named at each binding: `Text` for a required field, `OptText` for one that may also be
// cleared. The value is taken by copy and then moved in.
template <typename Self, auto Field, typename V>
void set_field(Self& self, V value) {
  self.*Field = std::move(value);
}

// The two required names are both plain strings, so their order must match the binding; a swap
// would compile and exchange resource and deployment.
PyAzureOptions make_azure(std::string resource_name, std::string deployment_name,
                          std::optional<std::string> api_key, std::optional<std::string> model,
                          std::optional<std::string> base_url,
                          std::optional<std::string> api_version) {
  PyAzureOptions out;
  out.resource_name = std::move(resource_name);
  out.deployment_name = std::move(deployment_name);
  out.api_key = std::move(api_key);
  out.model = std::move(model);
  out.base_url = std::move(base_url);
  out.api_version = std::move(api_version);
  return out;
}
// Leaves out the key, as `ProviderOptions` does, and also the model and base URL. Keep the key out
// when adding fields, since representations tend to end up in logs.
std::string azure_repr(const PyAzureOptions& self) {
  return "AzureOptions(resource_name=" + quoted_form(self.resource_name) +
         ", deployment_name=" + quoted_form(self.deployment_name) +
         ", api_version=" + debug_optional(self.api_version, quoted_form) + ")";
}

PyBedrockOptions make_bedrock(std::string region, std::optional<std::string> api_key,
                              std::optional<std::string> model,
                              std::optional<std::string> base_url) {
  PyBedrockOptions out;
  out.region = std::move(region);
  out.api_key = std::move(api_key);
  out.model = std::move(model);
  out.base_url = std::move(base_url);
  return out;
}
// Shows the region alone, so two objects that differ only in key, model or base URL print the
// same.
std::string bedrock_repr(const PyBedrockOptions& self) {
  return "BedrockOptions(region=" + quoted_form(self.region) + ")";
}

using Text = std::string;
using OptText = std::optional<std::string>;

}  // namespace

void PyClass<PyAzureOptions>::declare(nb::class_<PyAzureOptions>& cls) {
  using S = PyAzureOptions;
  // The two names before `kw_only` have no default and may be given by position or keyword; the
  // rest default to None and need their keyword.
  bind::constructor<&make_azure>(
      cls, nb::arg("resource_name"), nb::arg("deployment_name"), nb::kw_only(),
      nb::arg("api_key").none() = nb::none(), nb::arg("model").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("api_version").none() = nb::none());
  bind::property<&get_field<S, &S::resource_name>, &set_field<S, &S::resource_name, Text>>(
      cls, "resource_name", "");
  bind::property<&get_field<S, &S::deployment_name>, &set_field<S, &S::deployment_name, Text>>(
      cls, "deployment_name", "");
  bind::property<&get_field<S, &S::api_key>, &set_field<S, &S::api_key, OptText>>(cls, "api_key",
                                                                                  "");
  bind::property<&get_field<S, &S::model>, &set_field<S, &S::model, OptText>>(cls, "model", "");
  bind::property<&get_field<S, &S::base_url>, &set_field<S, &S::base_url, OptText>>(cls, "base_url",
                                                                                    "");
  bind::property<&get_field<S, &S::api_version>, &set_field<S, &S::api_version, OptText>>(
      cls, "api_version", "");
  bind::method<&azure_repr>(cls, "__repr__");
}

void PyClass<PyBedrockOptions>::declare(nb::class_<PyBedrockOptions>& cls) {
  using S = PyBedrockOptions;
  // Only `region` is required and may be positional; the shared settings after it are
  // keyword-only.
  bind::constructor<&make_bedrock>(
      cls, nb::arg("region"), nb::kw_only(), nb::arg("api_key").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("base_url").none() = nb::none());
  bind::property<&get_field<S, &S::region>, &set_field<S, &S::region, Text>>(cls, "region", "");
  bind::property<&get_field<S, &S::api_key>, &set_field<S, &S::api_key, OptText>>(cls, "api_key",
                                                                                  "");
  bind::property<&get_field<S, &S::model>, &set_field<S, &S::model, OptText>>(cls, "model", "");
  bind::property<&get_field<S, &S::base_url>, &set_field<S, &S::base_url, OptText>>(cls, "base_url",
                                                                                    "");
  bind::method<&bedrock_repr>(cls, "__repr__");
}

// Copies the strings, so later changes to the Python object do not reach the result. Without
// options, a default-constructed record is returned.
providers::ProviderOptions engine_options(const std::optional<PyProviderOptions>& options) {
  providers::ProviderOptions out;
  if (options) {
    out.api_key = options->api_key;
    out.model = options->model;
    out.base_url = options->base_url;
  }
  return out;
}

providers::openai::AzureOptions engine_options(const PyAzureOptions& o) {
  // The braces fill the engine record by position, so this order must follow the order of its
  // fields. Most are strings, and a mismatch could compile unnoticed.
  return {o.resource_name, o.deployment_name, o.api_key, o.model, o.base_url, o.api_version};
}

providers::openai::BedrockOptions engine_options(const PyBedrockOptions& o) {
  // The engine record nests the three shared settings in a `ProviderOptions` after the region, so
  // the flat Python fields are regrouped here.
  return {o.region, providers::ProviderOptions{o.api_key, o.model, o.base_url}};
}

namespace {
// The variable exists for its initializer, which registers the four classes under their Python
// names during static initialization. The getters are passed as function pointers and are not
// called in this expression.
const bool registered =
    register_additions({{"CompletionOptions", &class_getter<PyCompletionOptions>},
                        {"ProviderOptions", &class_getter<PyProviderOptions>},
                        {"AzureOptions", &class_getter<PyAzureOptions>},
                        {"BedrockOptions", &class_getter<PyBedrockOptions>}});
}  // namespace

}  // namespace vornex::py
