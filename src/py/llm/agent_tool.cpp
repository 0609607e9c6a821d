// ToolDef and TypedTool: tools with Python handlers; typed tools parse their arguments with a
// model class whose `model_json_schema()` gives the parameters.
#include "py/llm/agent_tool.h"

#include <nanobind/stl/string.h>

#include "llm/agent.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {
namespace {

// The wrapper is a coroutine function exactly when the handler is one, so an asynchronous
// handler stays asynchronous behind it.
constexpr const char* kTypedWrapperSource = R"PY(
import inspect
if inspect.iscoroutinefunction(_handler):
    async def _wrapper(raw_args):
        parsed = _args_model(**(raw_args or {}))
        result = await _handler(parsed)
        return result.model_dump() if hasattr(result, "model_dump") else result
else:
    def _wrapper(raw_args):
        parsed = _args_model(**(raw_args or {}))
        result = _handler(parsed)
        return result.model_dump() if hasattr(result, "model_dump") else result
)PY";

// The handler hands its arguments back unchanged, so a call with `{"result": "done"}` returns that
// same dict.
constexpr const char* kFinishSource = "def _finish(args): return args\n";

/// Runs `source` with `scope` as globals and locals, then takes `name` out of it.
nb::object run_and_take(const char* source, nb::dict scope, const char* name, const char* missing) {
  // The sources are run outside a module, so the scope is given the current builtins explicitly;
  // the typed wrapper needs them for `import` and `hasattr`. `PyEval_GetBuiltins` returns a
  // borrowed reference and the dict takes its own.
  if (PyDict_SetItemString(scope.ptr(), "__builtins__", PyEval_GetBuiltins()) != 0)
    throw nb::python_error();
  // One dict serves as globals and locals, so the definition lands in `scope` and the function
  // later looks up its free names there. In file mode a successful run returns None, so just a
  // null result matters.
  nb::object done = nb::steal(PyRun_String(source, Py_file_input, scope.ptr(), scope.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  // This lookup returns a borrowed reference and sets no exception for a missing name, which is
  // why one is raised here.
  PyObject* found = PyDict_GetItemString(scope.ptr(), name);
  if (found == nullptr) raise_py(PyExc_RuntimeError, missing);
  // Takes a reference of its own, as the one in `scope` belongs to the dict.
  return nb::borrow(found);
}

// Builds the tool shared by `TypedTool` and `typed_tool_simple`. The schema is read from the model
// class once, here, so a failing `model_json_schema()` is reported at construction and not at the
// first call. At call time the wrapper turns arguments such as `{"city": "Oslo"}` into
// `_args_model(city="Oslo")` and passes the result to the handler; None or an empty dict calls the
// model with no fields.
AgentTool typed(std::string name, std::string description, TypeArg args_model, nb::object handler,
                bool is_exit) {
  // The schema is used exactly as the class gives it: titles and definitions stay.
  nb::object schema = nb::borrow(args_model.object).attr("model_json_schema")();
  // The second argument is the name under which a conversion error is reported.
  json::Value parameters = llm_json(schema, "args_model");
  // Each tool needs a new scope: the wrapper finds its model class and handler by name in these
  // globals, so a shared dict would make earlier tools use the latest handler. The function keeps
  // the dict, and with it both objects, alive.
  nb::dict scope;
  scope["_args_model"] = args_model.object;
  scope["_handler"] = handler;
  nb::object wrapper =
      run_and_take(kTypedWrapperSource, scope, "_wrapper", "typed_tool: wrapper missing");
  // The stored handler is the wrapper, so the `handler` property of a typed tool returns that and
  // not the callable the user passed.
  return {std::move(name), std::move(description), std::move(parameters), PyRef(wrapper), is_exit};
}

// --- ToolDef -------------------------------------------------------------------------------------

namespace def {

// JSON converts in the body: its errors start with the argument name.
PyToolDef make(std::string name, std::string description, nb::object parameters, nb::object handler,
               bool is_exit) {
  // Unlike in `typed`, the handler is kept as given, with no wrapper, and the parameters come from
  // the caller instead of a model class.
  return {{std::move(name), std::move(description), llm_json(parameters, "parameters"),
           PyRef(handler), is_exit}};
}
// The getters are templates because `PyToolDef` and `PyTypedTool` both keep an `AgentTool` in
// `value`; one body serves both classes.
template <typename T>
std::string name(const T& self) {
  return self.value.name;
}
template <typename T>
std::string description(const T& self) {
  return self.value.description;
}
template <typename T>
PlainJsonResult parameters(const T& self) {
  return {self.value.parameters};
}
template <typename T>
nb::object handler(const T& self) {
  // An empty handler reference is shown to Python as None.
  return self.value.handler ? self.value.handler.object() : nb::none();
}
template <typename T>
bool is_exit(const T& self) {
  return self.value.is_exit;
}
// The flag is printed as lower-case `true` or `false`, not in Python's spelling.
std::string repr(const PyToolDef& self) {
  // The name stands unescaped between single quotes.
  return "ToolDef(name='" + self.value.name +
         "', is_exit=" + (self.value.is_exit ? "true" : "false") + ")";
}

}  // namespace def

// --- TypedTool -----------------------------------------------------------------------------------

namespace typed_tool {

PyTypedTool make(std::string name, std::string description, TypeArg args_model, nb::object handler,
                 bool is_exit) {
  return {typed(std::move(name), std::move(description), args_model, std::move(handler), is_exit)};
}
// Copies the tool, so the result does not depend on the `TypedTool` afterwards; the handler is the
// same Python object in both.
PyToolDef as_tool_def(const PyTypedTool& self) {
  return {self.value};
}
PyTypedTool exit_tool(const PyTypedTool& self, bool exit) {
  // The change is made on a copy, so the receiver keeps its flag. Passing false gives a copy that
  // is not an exit tool.
  PyTypedTool out{self.value};
  out.value.is_exit = exit;
  return out;
}
std::string repr(const PyTypedTool& self) {
  return "TypedTool(name=" + quoted_form(self.value.name) + ")";
}

// Gives the same tool as building a `TypedTool` and calling `as_tool_def`, without the object in
// between.
PyToolDef simple(std::string name, std::string description, TypeArg args_model, nb::object handler,
                 bool is_exit) {
  return {typed(std::move(name), std::move(description), args_model, std::move(handler), is_exit)};
}

}  // namespace typed_tool

PyToolDef finish_workflow_tool() {
  // The finished schema describes an object with one required string, `result`.
  json::Value parameters = json::Value::object();
  // Fields beyond `result` are allowed by the schema, and `_finish` returns them along with the
  // rest.
  parameters["additionalProperties"] = true;
  parameters["properties"] = json::Value{
      {"result", json::Value{{"description", "Final answer for the human. Free-form text."},
                             {"type", "string"}}}};
  parameters["required"] = json::Value::array({"result"});
  parameters["type"] = "object";
  // The scope starts empty because the source uses no outside names. Each call of this function
  // compiles a new `_finish`, so the returned tools do not share a handler.
  nb::object handler = run_and_take(kFinishSource, nb::dict(), "_finish", "synth handler missing");
  // The last value is `is_exit`, which makes this an exit tool. The name comes from the engine's
  // constant, so both sides agree on it.
  return {{llm::kFinishWorkflowToolName,
           "Signal that the workflow is finished and return a final answer to the user.",
           std::move(parameters), PyRef(handler), true}};
}

}  // namespace

// Creates the Python function object; the registration at the end of the file refers to it through
// `function_getter`.
nb::object make_typed_tool_simple() {
  return bind::function<&typed_tool::simple>(
      "typed_tool_simple", nb::kw_only(), nb::arg("name"), nb::arg("description"),
      nb::arg("args_model"), nb::arg("handler"), nb::arg("is_exit") = false,
      "Convenience constructor mirroring the engine's typed-tool constructor.\n\n"
      "Returns a [`ToolDef`] directly so it can be passed straight to\n[`run_agent`].");
}

nb::object make_finish_workflow_tool() {
  return bind::function<&finish_workflow_tool>(
      "finish_workflow_tool",
      "Build the synthetic finish_workflow tool that the agent loop adds by default unless\n"
      "`AgentConfig.no_finish_tool` is set.\n\n"
      "Use it to publish the same tool from a custom agent loop, or to show its name,\n"
      "description and schema in a user interface before a run starts. The returned `ToolDef`\n"
      "has `is_exit` true, so the parent agent ends when the model calls it.");
}

void PyClass<PyToolDef>::declare(nb::class_<PyToolDef>& cls) {
  bind::constructor<&def::make>(cls, nb::kw_only(), nb::arg("name").none(),
                                nb::arg("description").none(), nb::arg("parameters").none(),
                                nb::arg("handler").none(), nb::arg("is_exit").none() = false);
  // The template argument has to be written out, since the address of a getter alone does not say
  // which class it is for.
  bind::getter<&def::name<PyToolDef>>(cls, "name", "The tool name (as advertised to the model).");
  bind::getter<&def::description<PyToolDef>>(cls, "description",
                                             "Human-readable description of what the tool does.");
  bind::getter<&def::parameters<PyToolDef>>(
      cls, "parameters", "JSON-schema parameters dict describing the tool's arguments.");
  bind::getter<&def::handler<PyToolDef>>(cls, "handler",
                                         "The Python callable that implements the tool.");
  bind::getter<&def::is_exit<PyToolDef>>(
      cls, "is_exit", "Whether the agent loop should treat this tool as a workflow-exit\nsignal.");
  cls.def("__repr__", &def::repr);
}

void PyClass<PyTypedTool>::declare(nb::class_<PyTypedTool>& cls) {
  bind::constructor<&typed_tool::make>(
      cls, nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(),
      nb::arg("args_model").none(), nb::arg("handler").none(), nb::arg("is_exit").none() = false);
  // The same getter templates as for `ToolDef`, instantiated for this class. `parameters`
  // therefore returns the schema derived from the model class.
  bind::getter<&def::name<PyTypedTool>>(cls, "name");
  bind::getter<&def::description<PyTypedTool>>(cls, "description");
  bind::getter<&def::parameters<PyTypedTool>>(cls, "parameters");
  bind::getter<&def::handler<PyTypedTool>>(cls, "handler");
  bind::getter<&def::is_exit<PyTypedTool>>(cls, "is_exit", "Whether this tool is an exit tool.");
  bind::method<&typed_tool::as_tool_def>(
      cls, "as_tool_def", "Return a [`ToolDef`] suitable for [`run_agent`] / agent loops.");
  bind::method<&typed_tool::exit_tool>(
      cls, "exit_tool", nb::arg("exit"),
      "Mark this tool as an exit tool.\n\n"
      "Returns a NEW `TypedTool`; the agent loop returns immediately after the\n"
      "model invokes an exit tool.");
  cls.def("__repr__", &typed_tool::repr);
}

namespace {

// Runs during static initialisation. The entries are addresses of getters, so the table itself
// holds no Python objects; the first two give classes and the last two give functions.
const bool registered = register_additions({
    {"ToolDef", &class_getter<PyToolDef>},
    {"TypedTool", &class_getter<PyTypedTool>},
    {"typed_tool_simple", &bind::function_getter<&make_typed_tool_simple>},
    {"finish_workflow_tool", &bind::function_getter<&make_finish_workflow_tool>},
});

}  // namespace

}  // namespace vornex::py
