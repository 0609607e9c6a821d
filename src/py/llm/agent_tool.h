// `ToolDef` and `TypedTool`, the tools the agent loop runs, with `typed_tool_simple` and
// `finish_workflow_tool`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

#include "llm/tool.h"
#include "py/class_glue.h"
#include "py/py_ref.h"
#include "serde/json_value.h"

namespace vornex::py {

/// A tool definition with the Python callable that implements it (held by reference).
struct AgentTool {
  std::string name;
  std::string description;
  json::Value parameters;
  PyRef handler;  // may hold None
  bool is_exit = false;
};

struct PyToolDef {
  AgentTool value;
};
struct PyTypedTool {
  AgentTool value;  // `handler` is the wrapper around the user's function
};

/// A `ToolDef` for a tool definition the engine hands to Python code: no handler, not an exit.
inline PyToolDef py_tool_def(const llm::ToolDefinition& def) {
  return {{def.name, def.description, def.parameters, PyRef(), false}};
}
/// The definition the model is offered for an agent tool.
inline llm::ToolDefinition tool_definition_of(const AgentTool& tool) {
  return {tool.name, tool.description, tool.parameters};
}

nb::object make_typed_tool_simple();
nb::object make_finish_workflow_tool();

template <>
struct PyClass<PyToolDef> {
  static constexpr const char* name = "ToolDef";
  static constexpr const char* doc =
      "ToolDef(*, name, description, parameters, handler, is_exit=False)\n--\n\n"
      "A tool definition for the agent.\n\n"
      "Example::\n\n"
      "    search = ToolDef(\n"
      "        name=\"search\",\n"
      "        description=\"Search the web\",\n"
      "        parameters={\"type\": \"object\", \"properties\": {\"query\": {\"type\": "
      "\"string\"}}},\n"
      "        handler=lambda args: {\"results\": []},\n"
      "    )\n";
  static void declare(nb::class_<PyToolDef>& cls);
};

template <>
struct PyClass<PyTypedTool> {
  static constexpr const char* name = "TypedTool";
  static constexpr const char* doc =
      "TypedTool(*, name, description, args_model, handler, is_exit=False)\n--\n\n"
      "A typed Python tool whose parameter schema comes from a Pydantic model.\n\n"
      "Holds an internal `ToolDef`, handed to the agent loop through `as_tool_def`, and exposes\n"
      "the same `name`, `description` and `parameters` getters as a tool so that code\n"
      "inspecting tools can use it::\n\n"
      "    class AddArgs(BaseModel):\n"
      "        a: int\n"
      "        b: int\n\n"
      "    async def add(args: AddArgs) -> dict:\n"
      "        return {\"sum\": args.a + args.b}\n\n"
      "    tool = TypedTool(name=\"add\", description=\"Add two numbers\", args_model=AddArgs, "
      "handler=add)\n"
      "    result = await run_agent(model, messages, tools=[tool.as_tool_def()])\n";
  static void declare(nb::class_<PyTypedTool>& cls);
};

}  // namespace vornex::py
