// ToolCall, ToolDefinition, ToolOutput and LlmPayload: values built once, copied out on every read.
#include "py/llm/tool.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {

// Implements the Python side of tool calling: the model's calls, the tool definitions, and the
// results with their optional override for the model. JSON data enters through constructors and
// factories, where `llm_json` converts the Python value, and leaves through getters that wrap the
// stored JSON in `PlainJsonResult`. A `ToolOutput` may carry an `LlmPayload`, which is unwrapped
// on the way in and wrapped again on each read. The order of steps inside the constructors and
// factories decides which error Python sees when several arguments are bad.
std::vector<PyToolCall> py_tool_calls(const std::vector<llm::ToolCall>& calls) {
  return {calls.begin(), calls.end()};
}

// The range constructor makes each wrapper straight from an element, which relies on C++20
// initialization of aggregates with parentheses. An empty input gives an empty vector.
std::vector<PyToolDefinition> py_tool_definitions(const std::vector<llm::ToolDefinition>& defs) {
  return {defs.begin(), defs.end()};
}

namespace {

// --- ToolCall ------------------------------------------------------------------------------------

namespace call {

// JSON values are converted in the body: their conversion errors start with the argument name.
PyToolCall make(std::string id, std::string name, nb::object arguments) {
  return {{std::move(id), std::move(name), llm_json(arguments, "arguments")}};
}
// Arguments come from the model: markers in them stay plain dicts.
PlainJsonResult arguments(const PyToolCall& self) {
  return {self.value.arguments};
}
// The arguments are left out, so two calls that differ only there print alike.
std::string repr(const PyToolCall& self) {
  return "ToolCall(id=" + quoted_form(self.value.id) + ", name=" + quoted_form(self.value.name) +
         ")";
}

}  // namespace call

// --- ToolDefinition ------------------------------------------------------------------------------

namespace def {

PyToolDefinition make(std::string name, std::string description, nb::object parameters) {
  return {{std::move(name), std::move(description), llm_json(parameters, "parameters")}};
}
// Returns the schema through the same plain result type as `ToolCall.arguments`.
PlainJsonResult parameters(const PyToolDefinition& self) {
  return {self.value.parameters};
}
std::string repr(const PyToolDefinition& self) {
  return "ToolDefinition(name=" + quoted_form(self.value.name) +
         ", description=" + quoted_form(self.value.description) + ")";
}

}  // namespace def

// --- ToolOutput ----------------------------------------------------------------------------------

namespace output {

// The override is taken before the data is converted, so its type error wins.
void init(nb::handle self, nb::handle data, nb::handle llm_override) {
  // The new value is completed in a local first. If either conversion throws, the instance has not
  // been touched, and one that was already initialized keeps its old contents.
  llm::ToolOutput v;
  // None leaves the override unset, and the `llm_override` getter then returns None.
  if (!llm_override.is_none())
    v.llm_override = bind::detail::load_param<PyLlmPayload>(llm_override, "llm_override").value;
  v.data = llm_json(data, "data");
  // Python code may call `__init__` again on a live object. The value already there must be
  // destroyed before the next line constructs over it, or whatever it owns would leak.
  if (nb::inst_ready(self)) nb::inst_destruct(self);
  // Nanobind has allocated the storage for the instance but not constructed it, hence the
  // placement new.
  new (nb::inst_ptr<PyToolOutput>(self)) PyToolOutput{std::move(v)};
  // Must come last: it tells nanobind that the storage holds a constructed value, which makes the
  // object usable and lets its destructor run later.
  nb::inst_mark_ready(self);
}
PlainJsonResult data(const PyToolOutput& self) {
  return {self.value.data};
}
std::optional<PyLlmPayload> llm_override(const PyToolOutput& self) {
  // A set override is copied into a new wrapper on each read, so the result does not depend on
  // this object staying alive.
  if (!self.value.llm_override) return std::nullopt;
  return PyLlmPayload{*self.value.llm_override};
}
// Prints placeholders instead of contents; the text only tells whether an override is set.
std::string repr(const PyToolOutput& self) {
  return self.value.llm_override ? "ToolOutput(data=..., llm_override=...)"
                                 : "ToolOutput(data=...)";
}

}  // namespace output

// --- LlmPayload ----------------------------------------------------------------------------------

namespace payload {

// `kind` indexes this table with the variant's index, so the entries must follow the order of the
// alternatives in `llm::LlmPayload`: index 1 yields "json". A new alternative needs an entry here,
// or the lookup would run past the end.
constexpr const char* kKinds[] = {"text", "json", "parts", "provider_raw"};

PyLlmPayload text(std::string text) {
  return {llm::payload::Text{std::move(text)}};
}
PyLlmPayload json(nb::object value) {
  return {llm::payload::Json{llm_json(value, "value")}};
}
// The provider name is checked before the value is converted: a bad name is the error reported.
PyLlmPayload provider_raw(std::string provider, nb::object value) {
  std::optional<llm::ProviderId> id = llm::provider_id_from_name(provider);
  if (!id) {
    // `raise` has to leave by exception, because `*id` is read below without another check. The
    // names in the message also appear in the docstring of `provider_raw`, so the two lists must
    // change together.
    error_to_py_err(
        BindingError::invalid_argument(
            "unknown provider: '" + provider +
            "' (expected one of: openai, openai_compat, azure, anthropic, gemini, responses, rez)"))
        .raise();
  }
  return {llm::payload::ProviderRaw{*id, llm_json(value, "value")}};
}

std::string kind(const PyLlmPayload& self) {
  return kKinds[self.value.index()];
}
std::optional<std::string> text_value(const PyLlmPayload& self) {
  // `get_if` gives null for the other kinds, so asking for the wrong field yields None instead of
  // an exception.
  if (const auto* t = std::get_if<llm::payload::Text>(&self.value)) return t->text;
  return std::nullopt;
}
// Two kinds carry JSON, and both are tried in turn; a text or parts payload falls through to None.
std::optional<PlainJsonResult> value(const PyLlmPayload& self) {
  if (const auto* j = std::get_if<llm::payload::Json>(&self.value))
    return PlainJsonResult{j->value};
  if (const auto* r = std::get_if<llm::payload::ProviderRaw>(&self.value))
    return PlainJsonResult{r->value};
  return std::nullopt;
}
std::optional<std::string> provider(const PyLlmPayload& self) {
  if (const auto* r = std::get_if<llm::payload::ProviderRaw>(&self.value)) {
    // Only the id is stored, so the name is looked up from it on each read rather than being the
    // string the caller passed.
    return std::string(llm::provider_id_name(r->provider));
  }
  return std::nullopt;
}
std::string repr(const PyLlmPayload& self) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // `if constexpr` compiles each branch only for its own type, since the alternatives do not
        // share members. The last `else` takes whatever is left, so a new alternative without a
        // `provider` member fails to compile there.
        if constexpr (std::is_same_v<P, llm::payload::Text>) {
          // Shortened before it is quoted, so the closing quote is not cut off.
          return "LlmPayload.text(" + quoted_form(text_preview(p.text, 40)) + ")";
        } else if constexpr (std::is_same_v<P, llm::payload::Json>) {
          return "LlmPayload.json(...)";
        } else if constexpr (std::is_same_v<P, llm::payload::Parts>) {
          // None of the factories bound below builds this kind; such a payload comes from C++
          // code.
          return "LlmPayload.parts(<" + std::to_string(p.parts.size()) + " parts>)";
        } else {
          return "LlmPayload.provider_raw(provider='" +
                 std::string(llm::provider_id_name(p.provider)) + "', ...)";
        }
      },
      self.value);
}

}  // namespace payload
}  // namespace

void PyClass<PyToolCall>::declare(nb::class_<PyToolCall>& cls) {
  // Keyword-only and without defaults, so all three arguments are required.
  bind::constructor<&call::make>(cls, nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(),
                                 nb::arg("arguments").none());
  // The two member pointers form a path from the wrapper to its engine value and on to the field.
  // The JSON member needs a function of its own because it is wrapped on the way out.
  bind::field<&PyToolCall::value, &llm::ToolCall::id>(
      cls, "id", "Provider-assigned identifier for this specific invocation.");
  bind::field<&PyToolCall::value, &llm::ToolCall::name>(cls, "name",
                                                        "The name of the tool to invoke.");
  bind::getter<&call::arguments>(cls, "arguments",
                                 "The arguments to pass to the tool, as a parsed Python value.");
  cls.def("__repr__", &call::repr);
}

void PyClass<PyToolDefinition>::declare(nb::class_<PyToolDefinition>& cls) {
  bind::constructor<&def::make>(cls, nb::kw_only(), nb::arg("name").none(),
                                nb::arg("description").none(), nb::arg("parameters").none());
  bind::field<&PyToolDefinition::value, &llm::ToolDefinition::name>(cls, "name",
                                                                    "The unique name of the tool.");
  bind::field<&PyToolDefinition::value, &llm::ToolDefinition::description>(
      cls, "description", "A human-readable description of what the tool does.");
  bind::getter<&def::parameters>(
      cls, "parameters", "JSON-schema describing the tool's input parameters, as a Python dict.");
  cls.def("__repr__", &def::repr);
}

void PyClass<PyToolOutput>::declare(nb::class_<PyToolOutput>& cls) {
  // Bound as a raw `__init__` on handles because `init` picks the conversion order itself. Handles
  // carry no useful type information, so `nb::sig` spells out the signature.
  cls.def("__init__", &output::init, nb::arg("data").none(),
          nb::arg("llm_override").none() = nb::none(),
          nb::sig("def __init__(self, data: Any, llm_override: LlmPayload | None = None) -> None"));
  bind::getter<&output::data>(cls, "data", "The structured payload visible to callers.");
  bind::getter<&output::llm_override>(cls, "llm_override",
                                      "The optional LLM-visible override payload.");
  cls.def("__repr__", &output::repr);
}

void PyClass<PyLlmPayload>::declare(nb::class_<PyLlmPayload>& cls) {
  bind::static_method<&payload::text>(cls, "text", nb::arg("text"), "Create a plain-text payload.");
  bind::static_method<&payload::json>(
      cls, "json", nb::arg("value"),
      "Create a structured-JSON payload from any JSON-serializable Python value.");
  bind::static_method<&payload::provider_raw>(
      cls, "provider_raw", nb::kw_only(), nb::arg("provider"), nb::arg("value"),
      "Create a provider-specific payload.\n\n"
      "`provider` is one of: \"openai\", \"openai_compat\", \"azure\", \"anthropic\", \"gemini\",\n"
      "\"responses\", \"rez\".");
  bind::getter<&payload::kind>(
      cls, "kind", "The variant tag: \"text\", \"json\", \"parts\" or \"provider_raw\".");
  bind::getter<&payload::text_value>(
      cls, "text_value", "The text body for `Text` payloads. `None` for other variants.");
  bind::getter<&payload::value>(
      cls, "value",
      "The structured value for `Json` and `ProviderRaw` payloads.\n`None` for `Text` and "
      "`Parts`.");
  bind::getter<&payload::provider>(
      cls, "provider", "The provider name for `ProviderRaw` payloads. `None` otherwise.");
  cls.def("__repr__", &payload::repr);
}

namespace {

// Runs at static initialization and hands over getter addresses, one for each Python name.
const bool registered = register_additions({
    {"ToolOutput", &class_getter<PyToolOutput>},
    {"LlmPayload", &class_getter<PyLlmPayload>},
    {"ToolCall", &class_getter<PyToolCall>},
    {"ToolDefinition", &class_getter<PyToolDefinition>},
});

}  // namespace

}  // namespace vornex::py
