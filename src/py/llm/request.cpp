// CompletionRequest: every argument copied into the engine request at once, every read a new copy.
#include "py/llm/request.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"
#include "py/llm/message.h"
#include "py/llm/tool.h"

namespace vornex::py {
namespace {

using R = PyCompletionRequest;

// Python passes doubles but the engine stores floats, so a value is rounded here: 0.1 becomes
// about 0.1000000015. An unset value stays unset, which keeps it distinct from an explicit 0.0.
std::optional<float> narrowed(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}
// Widening is exact, so it cannot restore digits that `narrowed` dropped: 0.7 reads back as about
// 0.699999988, while 0.5 comes back unchanged.
std::optional<double> widened(std::optional<float> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// `response_format` converts last; its errors start with "response_format: ".
R make(std::vector<PyChatMessage> messages, std::optional<std::vector<PyToolDefinition>> tools,
       std::optional<double> temperature, std::optional<std::uint32_t> max_tokens,
       std::optional<double> top_p, nb::object response_format, std::optional<std::string> model,
       std::optional<std::vector<std::string>> modalities) {
  // The request is built in a local, so an exception from a later conversion discards it and no
  // half-filled object reaches Python.
  llm::CompletionRequest r;
  r.messages.reserve(messages.size());
  // The vector is this function's own parameter, so its elements can be moved out instead of
  // copied a second time.
  for (PyChatMessage& m : messages) r.messages.push_back(std::move(m.value));
  // None and an empty list both leave `r.tools` empty; the request does not record which one was
  // passed.
  if (tools) {
    for (PyToolDefinition& t : *tools) r.tools.push_back(std::move(t.value));
  }
  r.temperature = narrowed(temperature);
  r.max_tokens = max_tokens;
  r.top_p = narrowed(top_p);
  r.model = std::move(model);
  // The optional is kept here, so unlike `tools`, an empty list stays distinct from None.
  r.modalities = std::move(modalities);
  // Only None counts as unset. An empty dict is still converted and stored.
  if (!response_format.is_none()) r.response_format = llm_json(response_format, "response_format");
  return {std::move(r)};
}

// Since the read builds a new list, `request.messages.append(m)` changes that temporary list and
// not the request.
std::vector<PyChatMessage> messages(const R& self) {
  return py_chat_messages(self.value.messages);
}
std::vector<PyToolDefinition> tools(const R& self) {
  return py_tool_definitions(self.value.tools);
}
std::optional<double> temperature(const R& self) {
  return widened(self.value.temperature);
}
std::optional<double> top_p(const R& self) {
  return widened(self.value.top_p);
}
std::optional<PlainJsonResult> response_format(const R& self) {
  if (!self.value.response_format) return std::nullopt;
  return PlainJsonResult{*self.value.response_format};
}

// Messages and tools appear as counts, so two messages and no tools print as `messages=2,
// tools=0`. The fields `top_p`, `response_format`, `model` and `modalities` are left out.
std::string repr(const R& self) {
  return "CompletionRequest(messages=" + std::to_string(self.value.messages.size()) +
         ", tools=" + std::to_string(self.value.tools.size()) +
         ", temperature=" + debug_optional(self.value.temperature, debug_f32) + ", max_tokens=" +
         debug_optional(self.value.max_tokens, [](std::uint32_t n) { return std::to_string(n); }) +
         ")";
}

}  // namespace

void PyClass<PyCompletionRequest>::declare(nb::class_<PyCompletionRequest>& cls) {
  // Names pair with the parameters of `make` by position, so both lists must keep the same order.
  // `.none()` lets None through, while `= nb::none()` adds the default; `messages` has no default
  // and must be given.
  bind::constructor<&make>(
      cls, nb::kw_only(), nb::arg("messages").none(), nb::arg("tools").none() = nb::none(),
      nb::arg("temperature").none() = nb::none(), nb::arg("max_tokens").none() = nb::none(),
      nb::arg("top_p").none() = nb::none(), nb::arg("response_format").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("modalities").none() = nb::none());
  bind::getter<&messages>(cls, "messages", "The conversation messages.");
  bind::getter<&tools>(cls, "tools", "Tool definitions available to the model.");
  bind::getter<&temperature>(cls, "temperature", "Sampling temperature, if set.");
  // This field is read straight from the engine record because its type needs no conversion;
  // `temperature` and `top_p` go through getters to be widened.
  bind::field<&PyCompletionRequest::value, &llm::CompletionRequest::max_tokens>(
      cls, "max_tokens", "Maximum output tokens, if set.");
  bind::getter<&top_p>(cls, "top_p", "Nucleus sampling parameter, if set.");
  bind::field<&PyCompletionRequest::value, &llm::CompletionRequest::model>(
      cls, "model", "Model override for this request, if set.");
  bind::field<&PyCompletionRequest::value, &llm::CompletionRequest::modalities>(
      cls, "modalities", "Output modalities (`[\"text\"]`, `[\"image\", \"text\"]`, ...), if set.");
  bind::getter<&response_format>(cls, "response_format",
                                 "JSON schema / response-format hint, returned as a Python dict.");
  cls.def("__repr__", &repr);
}

namespace {

// The variable exists so that the call runs as a static initialiser when the module is loaded.
const bool registered = register_additions({
    {"CompletionRequest", &class_getter<PyCompletionRequest>},
});

}  // namespace

}  // namespace vornex::py
