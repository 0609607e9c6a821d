// `ToolCall`, `ToolDefinition`, `ToolOutput` and `LlmPayload`: the tool-calling vocabulary.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <vector>

#include "llm/tool.h"
#include "py/class_glue.h"

namespace vornex::py {

// Declares the wrapper structs that Python objects of the tool-calling classes hold, each around a
// single engine value. For every wrapper, a `PyClass` specialization supplies the Python name, the
// docstring and the `declare` function that adds the members. The two list functions wrap engine
// vectors, so other bindings can return them to Python.
struct PyToolCall {
  llm::ToolCall value;
};
struct PyToolDefinition {
  llm::ToolDefinition value;
};
// Holds the data for callers and, optionally, a separate payload for the model.
struct PyToolOutput {
  llm::ToolOutput value;
};
// The engine value is a variant, so a payload has exactly one kind at a time, and getters that
// belong to another kind return None.
struct PyLlmPayload {
  llm::LlmPayload value;
};

/// New `ToolCall` objects, one per call, in order.
std::vector<PyToolCall> py_tool_calls(const std::vector<llm::ToolCall>& calls);
/// New `ToolDefinition` objects, one per definition, in order.
std::vector<PyToolDefinition> py_tool_definitions(const std::vector<llm::ToolDefinition>& defs);

template <>
struct PyClass<PyToolCall> {
  static constexpr const char* name = "ToolCall";
  // The first line, ended by `--`, follows the CPython convention for a text signature: it is cut
  // from `__doc__` and read by `inspect.signature`. It must start with the class name, and its
  // parameters should match the constructor bound in `declare`.
  static constexpr const char* doc =
      "ToolCall(*, id, name, arguments)\n--\n\n"
      "A tool invocation requested by the model.\n\n"
      "Returned in `CompletionResponse.tool_calls` and `StreamChunk.tool_calls`::\n\n"
      "    for tc in response.tool_calls:\n"
      "        print(tc.id, tc.name, tc.arguments)\n";
  static void declare(nb::class_<PyToolCall>& cls);
};

template <>
struct PyClass<PyToolDefinition> {
  static constexpr const char* name = "ToolDefinition";
  // The signature shows no defaults because the bound constructor requires all three arguments.
  static constexpr const char* doc =
      "ToolDefinition(*, name, description, parameters)\n--\n\n"
      "Canonical Python form of a tool definition (name, description, JSON-schema\n"
      "parameters).\n\n"
      "Distinct from `ToolDef`, which adds a Python `handler` callable for the agent loop:\n"
      "`ToolDefinition` describes a tool without binding a handler, for example when building\n"
      "a request body by hand::\n\n"
      "    search = ToolDefinition(\n"
      "        name=\"search\",\n"
      "        description=\"Search the web\",\n"
      "        parameters={\"type\": \"object\", \"properties\": {\"query\": {\"type\": "
      "\"string\"}}},\n"
      "    )\n";
  static void declare(nb::class_<PyToolDefinition>& cls);
};

template <>
struct PyClass<PyToolOutput> {
  static constexpr const char* name = "ToolOutput";
  // There is no `*` in this signature: unlike the calls and definitions, a `ToolOutput` accepts
  // positional arguments, so `ToolOutput(rows)` works.
  static constexpr const char* doc =
      "ToolOutput(data, llm_override=None)\n--\n\n"
      "Two-channel tool result: structured `data` for callers, optional\n"
      "`llm_override` for what the LLM sees on the next turn.\n\n"
      "Returning a bare `dict`, `list` or `str` from a tool handler is equivalent to wrapping\n"
      "it in `ToolOutput(data=value)`: the override stays unset and each provider applies its\n"
      "default conversion. Set an override when the structured payload should differ from\n"
      "what the model sees::\n\n"
      "    ToolOutput(\n"
      "        data={\"items\": items, \"total\": 1234},\n"
      "        llm_override=LlmPayload.text(\"Found 1234 items.\"),\n"
      "    )\n";
  static void declare(nb::class_<PyToolOutput>& cls);
};

template <>
struct PyClass<PyLlmPayload> {
  static constexpr const char* name = "LlmPayload";
  // Has no signature line, since `declare` binds factories and no constructor.
  static constexpr const char* doc =
      "Provider-aware override for what the LLM sees as a tool result.\n\n"
      "Construct it through the factories; there is no public `__init__`:\n\n"
      "- `LlmPayload.text(text)`: plain text; works on every provider.\n"
      "- `LlmPayload.json(value)`: structured JSON; consumed natively by Anthropic and Gemini,\n"
      "  stringified on the wire by OpenAI and Responses.\n"
      "- `LlmPayload.provider_raw(provider=..., value=...)`: provider-specific escape hatch; the\n"
      "  named provider receives `value` verbatim and every other provider falls back to the\n"
      "  default conversion from `ToolOutput.data`.\n\n"
      "Inspect the kind through `payload.kind`; the getters return `None` for kinds that do\n"
      "not carry the field in question.";
  static void declare(nb::class_<PyLlmPayload>& cls);
};

}  // namespace vornex::py
