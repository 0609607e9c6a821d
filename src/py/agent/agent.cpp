// run_agent, run_agent_with_callback, AgentConfig, AgentEvent and AgentResult: the agent loop from
// Python, with `ToolDef` handlers as its tools.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/class_util.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/gil.h"
#include "py/lazy_import.h"
#include "py/llm/agent_tool.h"
#include "py/llm/message.h"
#include "py/llm/response.h"
#include "py/llm/tool.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/pyerr.h"
#include "runtime/runtime.h"

namespace vornex::py {

// Runs the engine's agent loop for Python and exposes its settings, events and result as classes.
// Both run functions fill an engine config and meet in `start_run`, which captures the caller's
// event loop, wraps tools and callback, and returns an awaitable over `run_loop`. During the run,
// plain handlers execute on blocking-pool threads, while coroutine handlers and the callback reach
// the captured loop through `run_on_loop`. A handler's Python error becomes a tool error, a
// callback's is dropped, and a failed run becomes RuntimeError. An event loop must be running when
// a run is started.
struct PyAgentConfig {
  std::uint32_t max_iterations = 10;
  bool add_finish_tool = false;
  bool no_finish_tool = false;
  std::optional<std::string> finish_tool_name;
  std::optional<std::string> system_prompt;
  // Single precision, as the engine config is given it; Python's doubles are narrowed on the way
  // in and widened by the getter on the way out.
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t tool_concurrency = 0;
};
// Wraps one engine event, a variant. The accessors in namespace `event` read it and answer None
// where the held alternative lacks the attribute.
struct PyAgentEvent {
  agent::AgentEvent value;
};
// Owns the engine's result once a run has succeeded; the accessors copy out of it.
struct PyAgentResult {
  agent::AgentResult value;
};

namespace {

// ---- tools ------------------------------------------------------------------------------

/// What a handler returned, as a tool output: a `ToolOutput` as it is, anything else as its data
/// (the outbound conversion, as it goes to the model: nothing pickled, a marker-shaped dict or a
/// value without a JSON form refused). Lock held.
llm::ToolOutput extract_tool_output(nb::handle result) {
  // A null type means a Python exception is already set, and throwing `python_error` carries that
  // exception on.
  PyObject* type = lazy_type_object<PyToolOutput>();
  if (type == nullptr) throw nb::python_error();
  // This check also accepts subclasses of the `ToolOutput` class, which are then cloned like the
  // class itself.
  if (PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject*>(type)))
    return clone_class_value<PyToolOutput>(result).value;
  return llm::ToolOutput{py_to_json_outbound(result, "tool result"), std::nullopt};
}

/// The handler's arguments: the model's JSON with no marker honoured, so a pickled-value or
/// session-reference marker in them stays a dict and names nothing to import or look up. Lock
/// held.
nb::object handler_arguments(const json::Value& arguments) {
  return json_to_py(arguments, Markers::None);
}

/// One `ToolDef` as a tool of the loop. Plain handlers run on a blocking-pool thread; coroutine
/// handlers run on the event loop of the call that started the run.
class PyHandlerTool final : public agent::Tool {
 public:
  // The definition is derived once, here, and `is_coroutine` is passed in, because finding it out
  // means calling into Python. `build_tools` does that before the run starts.
  PyHandlerTool(const AgentTool& def, LoopContextPtr loop, bool is_coroutine)
      : definition_(tool_definition_of(def)),
        handler_(def.handler),
        loop_(std::move(loop)),
        is_coroutine_(is_coroutine),
        is_exit_(def.is_exit) {}

  llm::ToolDefinition definition() const override { return definition_; }
  bool is_exit() const override { return is_exit_; }

  // Picks the road and is no coroutine itself. Both helpers are static and take the handler by
  // value, so their frames own a reference and do not depend on this tool staying alive.
  rt::awaitable<llm::Result<llm::ToolOutput>> execute(json::Value arguments) override {
    if (is_coroutine_) return run_coroutine(loop_, handler_, std::move(arguments));
    return run_plain(handler_, std::move(arguments));
  }

 private:
  static rt::awaitable<llm::Result<llm::ToolOutput>> run_plain(PyRef handler,
                                                               json::Value arguments) {
    // The turn is taken before a thread is asked for, so a waiting call occupies no pool thread.
    // It then moves into the job and is given back when the job is destroyed, even if this frame
    // was dropped long before.
    rt::Permit turn = co_await plain_call_turns().acquire();
    // The job owns what it uses: it may outlive this frame when the run is dropped.
    auto call =
        rt::spawn_blocking([handler, arguments = std::move(arguments), turn = std::move(turn)]() {
          return call_plain(handler, arguments);
        });
    auto joined = co_await call.join();
    // An empty join means the job ended without delivering a result; the model's call still gets
    // an error as its answer.
    if (!joined)
      co_return std::unexpected(llm::VornexError::tool("RuntimeError: tool call was dropped"));
    co_return std::move(*joined);
  }

  // Runs on the pool thread, which does not hold the interpreter lock on entry. Whatever touches
  // Python has to stay inside the inner block.
  static llm::Result<llm::ToolOutput> call_plain(const PyRef& handler,
                                                 const json::Value& arguments) {
    // A placeholder, as the result type needs a value here; the block below replaces it on success
    // and on a Python error. It lives outside the block so that it is returned after the lock is
    // released.
    llm::Result<llm::ToolOutput> out = std::unexpected(llm::VornexError::tool(""));
    {
      GilScope gil;
      try {
        // `result` is declared inside the locked block so that its reference is dropped while the
        // lock is still held.
        nb::object result = handler.object()(handler_arguments(arguments));
        out = extract_tool_output(result);
      } catch (nb::python_error& e) {
        // The exception is turned into text here, under the lock, so that no Python object has to
        // travel back to the awaiting coroutine.
        out = std::unexpected(llm::VornexError::tool(exception_text(e.value())));
      }
    }
    return out;
  }

  static rt::awaitable<llm::Result<llm::ToolOutput>> run_coroutine(LoopContextPtr loop,
                                                                   PyRef handler,
                                                                   json::Value arguments) {
    // Shared between `decode`, which writes it on the event loop, and this coroutine, which reads
    // it afterwards. Shared ownership keeps the target valid if this frame is dropped before
    // `decode` has run.
    auto output = std::make_shared<llm::ToolOutput>();
    // Calling a coroutine function only creates the coroutine object. Its body runs once the event
    // loop drives the object returned here.
    auto start = [handler, arguments = std::move(arguments)]() -> nb::object {
      return handler.object()(handler_arguments(arguments));
    };
    // Converts the awaited value while still on the loop's side. An empty return means success; a
    // value that cannot be converted is reported as a failure of the Decode stage.
    auto decode = [output](nb::handle result) -> std::optional<LoopCallFailure> {
      try {
        *output = extract_tool_output(result);
        return std::nullopt;
      } catch (nb::python_error& e) {
        return LoopCallFailure{LoopCallFailure::Stage::Decode, exception_text(e.value())};
      }
    };
    std::optional<LoopCallFailure> failure =
        co_await run_on_loop(std::move(loop), std::move(start), std::move(decode));
    // Test this before touching `output`, which is still a default-constructed value when the call
    // failed. The stage is dropped here and only the text reaches the tool error.
    if (failure) co_return std::unexpected(llm::VornexError::tool(std::move(failure->text)));
    co_return std::move(*output);
  }

  llm::ToolDefinition definition_;
  PyRef handler_;
  // Used by coroutine handlers only; plain handlers never look at it.
  LoopContextPtr loop_;
  // Fixed at construction; `execute` chooses between the two roads by it.
  bool is_coroutine_;
  bool is_exit_;
};

/// Whether `handler` is a coroutine function; a failing or non-bool answer counts as no.
bool is_coroutine_function(nb::handle handler) {
  static LazyImport iscoroutinefunction("inspect", "iscoroutinefunction");
  PyObject* check = iscoroutinefunction.get();
  if (check == nullptr) throw nb::python_error();  // `inspect` cannot be imported
  // Gives a new reference or null, so the answer must be released below once it has been compared.
  PyObject* answer = PyObject_CallOneArg(check, handler.ptr());
  if (answer == nullptr) {
    // The failure counts as "no", so its exception has to be cleared; left pending, it would
    // surface in a later, unrelated Python call.
    PyErr_Clear();
    return false;
  }
  // Compared by identity: only the `True` object counts, and a merely truthy answer such as 1 does
  // not.
  const bool yes = answer == Py_True;
  Py_DECREF(answer);
  return yes;
}

// Makes one loop tool per definition, in the same order, all sharing the loop context. Needs the
// interpreter lock, since it asks `inspect` about the handlers.
std::vector<agent::ToolPtr> build_tools(const std::vector<PyToolDef>& defs,
                                        const LoopContextPtr& loop) {
  std::vector<agent::ToolPtr> tools;
  tools.reserve(defs.size());
  for (const PyToolDef& def : defs) {
    // The handler is tested first, so a definition without one is treated as plain and a null
    // pointer never reaches `inspect`.
    const bool coroutine = def.value.handler && is_coroutine_function(def.value.handler.get());
    tools.push_back(std::make_shared<PyHandlerTool>(def.value, loop, coroutine));
  }
  return tools;
}

// ---- the callback ------------------------------------------------------------------------

/// Hands each event to the callback on the loop of the call that started the run, and waits
/// until it returns or, when it returns an awaitable, until that is done. Whatever the callback
/// raises is dropped: it never stops the run.
agent::EventSink callback_sink(LoopContextPtr loop, PyRef callback) {
  // The captures of a coroutine lambda live in the closure and not in the coroutine frame, so the
  // sink must stay alive while an event is being delivered. The event is a parameter and therefore
  // belongs to the frame.
  return [loop = std::move(loop),
          callback = std::move(callback)](agent::AgentEvent event) -> rt::awaitable<void> {
    // Holds its own copies of the loop and the callback, plus the event, so it needs nothing from
    // the closure when it runs on the loop.
    auto call = [loop, callback, event = std::move(event)]() -> nb::object {
      nb::object result = callback.object()(new_class_object(PyAgentEvent{event}));
      static LazyImport isawaitable("inspect", "isawaitable");
      PyObject* check = isawaitable.get();
      if (check == nullptr) throw nb::python_error();
      // An awaitable goes back as it is, which makes the run wait for its completion and not just
      // for the call to return.
      if (nb::cast<bool>(nb::handle(check)(result))) return result;
      // A plain callback has finished: a done future lets the same road carry it.
      nb::object done = loop->loop.object().attr("create_future")();
      done.attr("set_result")(nb::none());
      return done;
    };
    // The callback's return value is of no interest, so decoding accepts anything. The failure
    // that `run_on_loop` returns is discarded by the cast to void, which is where an exception of
    // the callback ends.
    auto ignore = [](nb::handle) -> std::optional<LoopCallFailure> { return std::nullopt; };
    (void)co_await run_on_loop(loop, std::move(call), std::move(ignore));
  };
}

// ---- running -----------------------------------------------------------------------------

using RunOutcome = std::expected<PyAgentResult, PendingError>;

// Takes its arguments by value because a coroutine outlives the call that created it; references
// to the caller's locals would dangle at the first suspension. Failure is returned as a
// PendingError value and not thrown.
rt::awaitable<RunOutcome> run_loop(llm::CompletionModelPtr model,
                                   std::vector<llm::ChatMessage> messages,
                                   agent::AgentConfig config, agent::EventSink sink) {
  llm::Result<agent::AgentResult> done = co_await agent::run_agent_loop(
      std::move(model), std::move(messages), std::move(config), std::move(sink));
  // The kind of the error is not mapped to the module's classes: a run fails as RuntimeError.
  if (!done)
    co_return std::unexpected(PendingError::builtin(PyExc_RuntimeError, done.error().message()));
  co_return PyAgentResult{std::move(*done)};
}

// Copies the messages out of their Python wrappers, in order, so later changes to the caller's
// list do not reach a run in progress.
std::vector<llm::ChatMessage> engine_messages(const std::vector<PyChatMessage>& messages) {
  std::vector<llm::ChatMessage> out;
  out.reserve(messages.size());
  for (const PyChatMessage& m : messages) out.push_back(m.value);
  return out;
}

// Gives the context of the loop running now. Without one, for example in a plain synchronous
// script, the RuntimeError comes at the call and not at a later await.
LoopContextPtr calling_loop() {
  LoopContextPtr loop = running_loop_context();
  if (!loop) raise_py(PyExc_RuntimeError, "no running event loop");
  return loop;
}

// Does the preparation that needs Python before the awaitable is returned: finding the loop,
// inspecting handlers and unwrapping the model. `messages` and `tools` are references into the
// caller's frame, so what the run needs of them is copied here.
Awaitable<RunOutcome> start_run(ObjectRef<PyCompletionModel> model,
                                const std::vector<PyChatMessage>& messages,
                                const std::vector<PyToolDef>& tools, agent::AgentConfig config,
                                std::optional<PyRef> callback) {
  // Comes first because the tools, the callback sink and the task context all take this loop, and
  // because a missing loop should stop the call before anything is built.
  LoopContextPtr loop = calling_loop();
  // Replaces whatever tools the config held; the explicit `tools` argument is the sole source.
  config.tools = build_tools(tools, loop);
  llm::CompletionModelPtr engine_model = get_inner_completion_model(model.object);
  // Without a callback the sink is empty, so the loop gets no function to call for its events.
  // `loop` is copied here, not moved, since the task context below needs it too.
  agent::EventSink sink = callback ? callback_sink(loop, std::move(*callback)) : nullptr;
  // Python models and middleware inside the run find the caller's loop through the task.
  return {with_loop_context(loop, run_loop(std::move(engine_model), engine_messages(messages),
                                           std::move(config), std::move(sink)))};
}

// Offers the common settings as separate arguments. `no_finish_tool` and `finish_tool_name` are
// not among them and stay at the engine's defaults; setting those takes an `AgentConfig` and
// `run_agent_with_callback`.
Awaitable<RunOutcome> run_agent(ObjectRef<PyCompletionModel> model,
                                std::vector<PyChatMessage> messages, std::vector<PyToolDef> tools,
                                std::uint32_t max_iterations,
                                std::optional<std::string> system_prompt,
                                std::optional<double> temperature,
                                std::optional<std::uint32_t> max_tokens, bool add_finish_tool,
                                std::uint64_t tool_concurrency) {
  agent::AgentConfig config;
  config.max_iterations = max_iterations;
  config.system_prompt = std::move(system_prompt);
  // Narrowed from double to float: 0.5 is kept exactly, while 0.7 becomes about 0.69999999. When
  // no temperature is given, the engine's own default stays.
  if (temperature) config.temperature = static_cast<float>(*temperature);
  config.max_tokens = max_tokens;
  config.add_finish_tool = add_finish_tool;
  config.tool_concurrency = tool_concurrency;
  return start_run(model, messages, tools, std::move(config), std::nullopt);
}

// Takes the config by value, so its strings can be moved out without changing the caller's
// `AgentConfig`, which can be used for another run.
Awaitable<RunOutcome> run_agent_with_callback(ObjectRef<PyCompletionModel> model,
                                              std::vector<PyChatMessage> messages,
                                              std::vector<PyToolDef> tools, PyAgentConfig config,
                                              nb::object callback) {
  agent::AgentConfig engine;
  // All eight fields of PyAgentConfig are copied by hand. A field added there has no effect on a
  // run until it is copied here as well.
  engine.max_iterations = config.max_iterations;
  engine.add_finish_tool = config.add_finish_tool;
  engine.no_finish_tool = config.no_finish_tool;
  engine.finish_tool_name = std::move(config.finish_tool_name);
  engine.system_prompt = std::move(config.system_prompt);
  engine.temperature = config.temperature;
  engine.max_tokens = config.max_tokens;
  engine.tool_concurrency = config.tool_concurrency;
  return start_run(model, messages, tools, std::move(engine), PyRef(callback));
}

// Builds the Python function object. After `model` and `messages` the arguments are keyword-only,
// and `tools` has no default, so a caller must pass it even when the list is empty.
nb::object make_run_agent() {
  return bind::function<&run_agent>(
      "run_agent", nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(),
      nb::arg("tools").none(), nb::arg("max_iterations").none() = 10,
      nb::arg("system_prompt").none() = nb::none(), nb::arg("temperature").none() = nb::none(),
      nb::arg("max_tokens").none() = nb::none(), nb::arg("add_finish_tool").none() = false,
      nb::arg("tool_concurrency").none() = 0,
      "Run an agentic tool execution loop.\n\n"
      "Sends messages to the model with tool definitions, executes tool calls, feeds the\n"
      "results back, and repeats until the model stops calling tools or `max_iterations`\n"
      "is reached.\n\n"
      "Args:\n"
      "    model: The ``CompletionModel`` to drive.\n"
      "    messages: The conversation so far (a list of ``ChatMessage``).\n"
      "    tools: The tools the model may call (a list of ``ToolDef``).\n"
      "    max_iterations: Maximum number of tool-call rounds (default 10).\n"
      "    system_prompt: Optional system prompt put in front of the messages.\n"
      "    temperature: Optional sampling temperature of every request.\n"
      "    max_tokens: Optional token limit of every request.\n"
      "    add_finish_tool: Whether to offer the \"finish\" tool (default False).\n"
      "    tool_concurrency: Maximum concurrent tool executions per round (0 = unlimited).\n\n"
      "Returns:\n"
      "    AgentResult with the final response and full conversation history.");
}

// Here `tools`, `config` and `callback` are all keyword-only and without defaults. The settings
// come as one object, so their defaults are those of the `AgentConfig` constructor.
nb::object make_run_agent_with_callback() {
  return bind::function<&run_agent_with_callback>(
      "run_agent_with_callback", nb::arg("model").none(), nb::arg("messages").none(), nb::kw_only(),
      nb::arg("tools").none(), nb::arg("config").none(), nb::arg("callback").none(),
      "Run the agent loop while invoking a Python callback for every\n"
      "agent event.\n\n"
      "The callback is called from the agent's run, one event at a time and in order, on the\n"
      "event loop of the caller; the run waits until it returns (or, when it returns an\n"
      "awaitable, until that is done). An exception in the callback does not stop the loop.\n"
      "Long-running observers should schedule their work onto an executor from inside the\n"
      "callback.\n\n"
      "Args:\n"
      "    model: The ``CompletionModel`` to drive.\n"
      "    messages: The conversation so far (a list of ``ChatMessage``).\n"
      "    tools: The tools the model may call (a list of ``ToolDef``).\n"
      "    config: A typed ``AgentConfig``.\n"
      "    callback: A callable receiving one ``AgentEvent`` per call.\n\n"
      "Returns:\n"
      "    AgentResult with the final response and full conversation history.");
}

// ---- AgentConfig ----------------------------------------------------------------------------

namespace config {
// Stands behind the Python constructor. It takes the temperature as a double, which is what a
// Python float is, and narrows it to the stored float.
PyAgentConfig make(std::uint32_t max_iterations, bool add_finish_tool, bool no_finish_tool,
                   std::optional<std::string> finish_tool_name,
                   std::optional<std::string> system_prompt, std::optional<double> temperature,
                   std::optional<std::uint32_t> max_tokens, std::uint64_t tool_concurrency) {
  PyAgentConfig out;
  out.max_iterations = max_iterations;
  out.add_finish_tool = add_finish_tool;
  out.no_finish_tool = no_finish_tool;
  out.finish_tool_name = std::move(finish_tool_name);
  out.system_prompt = std::move(system_prompt);
  if (temperature) out.temperature = static_cast<float>(*temperature);
  out.max_tokens = max_tokens;
  out.tool_concurrency = tool_concurrency;
  return out;
}
std::optional<double> temperature(const PyAgentConfig& self) {
  if (!self.temperature) return std::nullopt;
  return static_cast<double>(*self.temperature);
}
// Shows three of the settings, with booleans in lower case. A default config gives
// `AgentConfig(max_iterations=10, tool_concurrency=0, add_finish_tool=false)`.
std::string repr(const PyAgentConfig& self) {
  return "AgentConfig(max_iterations=" + std::to_string(self.max_iterations) +
         ", tool_concurrency=" + std::to_string(self.tool_concurrency) +
         ", add_finish_tool=" + (self.add_finish_tool ? "true" : "false") + ")";
}
}  // namespace config

// ---- AgentEvent -----------------------------------------------------------------------------

namespace event {
namespace ev = agent::event;
// Depends on the order of the variant's alternatives, unlike the accessors below, which ask by
// type. Reordering them would swap the names, and a fourth alternative would be reported as
// "iteration_complete".
std::string kind(const PyAgentEvent& self) {
  switch (self.value.index()) {
    case 0:
      return "tool_called";
    case 1:
      return "tool_result";
    default:
      return "iteration_complete";
  }
}
std::uint32_t iteration(const PyAgentEvent& self) {
  // The generic lambda is compiled for each alternative, so an event type without an `iteration`
  // member fails to build.
  return std::visit([](const auto& e) { return e.iteration; }, self.value);
}
std::optional<PyToolCall> tool_call(const PyAgentEvent& self) {
  if (const auto* e = std::get_if<ev::ToolCalled>(&self.value)) return PyToolCall{e->tool_call};
  return std::nullopt;
}
std::optional<std::string> tool_name(const PyAgentEvent& self) {
  if (const auto* e = std::get_if<ev::ToolResult>(&self.value)) return e->tool_name;
  return std::nullopt;
}
nb::object result(const PyAgentEvent& self) {
  // The model's arguments of an ending call, or a tool's data: honoured markers nowhere.
  if (const auto* e = std::get_if<ev::ToolResult>(&self.value))
    return json_to_py(e->result, Markers::None);
  return nb::none();
}
// Has three answers: None for the other kinds, False for a round without tool calls, True for one
// with them. Python code that only tests truth cannot tell the first two apart.
std::optional<bool> had_tool_calls(const PyAgentEvent& self) {
  if (const auto* e = std::get_if<ev::IterationComplete>(&self.value)) return e->had_tool_calls;
  return std::nullopt;
}
// The kind is printed without quotes, for example `AgentEvent(kind=tool_called, iteration=0)`.
std::string repr(const PyAgentEvent& self) {
  return "AgentEvent(kind=" + kind(self) + ", iteration=" + std::to_string(iteration(self)) + ")";
}
}  // namespace event

// ---- AgentResult ----------------------------------------------------------------------------

namespace result {
// Each read makes a new wrapper around a copy of the response, so code that reads it repeatedly
// should keep the object.
PyCompletionResponse response(const PyAgentResult& self) {
  return {self.value.response};
}
// Builds a new list on each read; appending to it does not change the stored history.
std::vector<PyChatMessage> messages(const PyAgentResult& self) {
  return py_chat_messages(self.value.messages);
}
// The cost may be absent, so it goes through `debug_optional`, with `debug_f64` formatting the
// number when there is one.
std::string repr(const PyAgentResult& self) {
  return "AgentResult(iterations=" + std::to_string(self.value.iterations) +
         ", cost=" + debug_optional(self.value.total_cost, debug_f64) + ")";
}
}  // namespace result

}  // namespace

// Describes the class to the binding layer: its Python name, its docstring and, in `declare`, its
// members. `class_getter<PyAgentConfig>` in the registration at the end refers to this type.
template <>
struct PyClass<PyAgentConfig> {
  static constexpr const char* name = "AgentConfig";
  // The signature followed by a `--` line is CPython's convention for a text signature, which
  // `inspect.signature` can read. Its defaults are plain text and must be kept in step with those
  // in `declare`.
  static constexpr const char* doc =
      "AgentConfig(*, max_iterations=10, add_finish_tool=False, no_finish_tool=False, "
      "finish_tool_name=None, system_prompt=None, temperature=None, max_tokens=None, "
      "tool_concurrency=0)\n--\n\n"
      "Typed configuration for the agentic tool execution loop.\n\n"
      "Mirrors the engine's agent configuration without the tools slot: tools are passed\n"
      "explicitly to the run function.\n\n"
      "Example::\n\n"
      "    config = AgentConfig(\n"
      "        max_iterations=20,\n"
      "        system_prompt=\"You are a careful assistant.\",\n"
      "        temperature=0.0,\n"
      "        tool_concurrency=4,\n"
      "    )\n";
  static void declare(nb::class_<PyAgentConfig>& cls) {
    // `kw_only` comes first, so `AgentConfig(20)` is a TypeError and `max_iterations=20` is
    // required. The defaults repeat the member initializers of PyAgentConfig; change both
    // together.
    bind::constructor<&config::make>(
        cls, nb::kw_only(), nb::arg("max_iterations").none() = 10,
        nb::arg("add_finish_tool").none() = false, nb::arg("no_finish_tool").none() = false,
        nb::arg("finish_tool_name").none() = nb::none(),
        nb::arg("system_prompt").none() = nb::none(), nb::arg("temperature").none() = nb::none(),
        nb::arg("max_tokens").none() = nb::none(), nb::arg("tool_concurrency").none() = 0);
    bind::field<&PyAgentConfig::max_iterations>(
        cls, "max_iterations", "Maximum number of tool-call rounds before forcing a stop.");
    bind::field<&PyAgentConfig::add_finish_tool>(cls, "add_finish_tool",
                                                 "Whether the implicit \"finish\" tool is added.");
    bind::field<&PyAgentConfig::no_finish_tool>(
        cls, "no_finish_tool",
        "Whether to suppress the always-on `finish_workflow` synthetic tool.");
    bind::field<&PyAgentConfig::finish_tool_name>(
        cls, "finish_tool_name",
        "Custom name for the synthetic `finish_workflow` tool. When `None`,\n"
        "the canonical [`FINISH_WORKFLOW_TOOL_NAME`] is used.");
    bind::field<&PyAgentConfig::system_prompt>(cls, "system_prompt",
                                               "Optional system prompt prepended to messages.");
    // A getter and not a plain field, because the stored float has to be widened to a double.
    bind::getter<&config::temperature>(cls, "temperature", "Sampling temperature.");
    bind::field<&PyAgentConfig::max_tokens>(cls, "max_tokens",
                                            "Maximum tokens per completion call.");
    bind::field<&PyAgentConfig::tool_concurrency>(
        cls, "tool_concurrency", "Maximum concurrent tool executions per round (0 = unlimited).");
    bind::method<&config::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyAgentEvent> {
  static constexpr const char* name = "AgentEvent";
  static constexpr const char* doc =
      "Events emitted during agent execution.\n\n"
      "Mirrors the engine's agent event and is handed to the callback of\n"
      "``run_agent_with_callback``. Three kinds exist:\n\n"
      "- ``\"tool_called\"``: the model asked for a tool call (``tool_call``).\n"
      "- ``\"tool_result\"``: a tool call ended (``tool_name`` and ``result``).\n"
      "- ``\"iteration_complete\"``: a round ended (``had_tool_calls``).\n\n"
      "Inspect an event through ``kind`` and the per-variant attributes; the attributes of\n"
      "the other kinds are ``None``.\n";
  static void declare(nb::class_<PyAgentEvent>& cls) {
    // Python code gets events from `callback_sink`, which wraps each engine event, and not from a
    // constructor.
    make_uninstantiable(cls);
    bind::getter<&event::kind>(
        cls, "kind", "The event kind: \"tool_called\", \"tool_result\" or \"iteration_complete\".");
    bind::getter<&event::iteration>(cls, "iteration",
                                    "The 0-based iteration index at which this event fired.");
    bind::getter<&event::tool_call>(
        cls, "tool_call", "The tool call carried by ``ToolCalled`` events. ``None`` otherwise.");
    bind::getter<&event::tool_name>(
        cls, "tool_name", "The tool name carried by ``ToolResult`` events. ``None`` otherwise.");
    bind::getter<&event::result>(
        cls, "result", "The tool result value for ``ToolResult`` events. ``None`` otherwise.");
    // Exposed through a function, as the value exists in only one alternative of the variant and
    // has no member that is always there to bind.
    bind::getter<&event::had_tool_calls>(
        cls, "had_tool_calls",
        "Whether the model emitted tool calls, set on ``IterationComplete`` events. ``None``\n"
        "otherwise.");
    bind::method<&event::repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyAgentResult> {
  static constexpr const char* name = "AgentResult";
  static constexpr const char* doc =
      "Result of an agent run.\n\n"
      "Example::\n\n"
      "    result = await run_agent(model, messages, tools=[search])\n"
      "    print(result.response.content)\n"
      "    print(result.iterations, result.total_cost)\n";
  static void declare(nb::class_<PyAgentResult>& cls) {
    // Results come from a finished run; `run_loop` creates them on success.
    make_uninstantiable(cls);
    bind::getter<&result::response>(cls, "response",
                                    "The final completion response from the model.");
    bind::getter<&result::messages>(cls, "messages",
                                    "Full message history including all tool calls and results.");
    // The two member pointers form a path, first to the wrapped engine result and then to its
    // member, so no accessor function is needed.
    bind::field<&PyAgentResult::value, &agent::AgentResult::iterations>(
        cls, "iterations", "Number of tool call rounds that occurred.");
    bind::field<&PyAgentResult::value, &agent::AgentResult::total_cost>(
        cls, "total_cost", "Aggregated cost across all rounds, if available.");
    bind::method<&result::repr>(cls, "__repr__");
  }
};

namespace {
// The constant exists so that its initializer runs at load time. Only names and function addresses
// are stored, and the objects are made later, when `add_in_order` calls the getters. The sequence
// here has no effect, but each name must be in the module's order list with a fitting kind, or the
// import fails.
const bool registered = register_additions({
    {"AgentResult", &class_getter<PyAgentResult>},
    {"AgentConfig", &class_getter<PyAgentConfig>},
    {"AgentEvent", &class_getter<PyAgentEvent>},
    {"run_agent", &bind::function_getter<&make_run_agent>},
    {"run_agent_with_callback", &bind::function_getter<&make_run_agent_with_callback>},
});
}  // namespace

}  // namespace vornex::py
