// The provider defaults classes and the engine hooks over their Python callables.
#include "py/providers/defaults.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/call.h"
#include "py/convert.h"
#include "py/llm/class_util.h"
#include "py/llm/tool.h"
#include "py/models/loop_call.h"
#include "py/py_sink.h"
#include "py/py_source.h"

namespace vornex::py {

// --- engine hooks over Python callables
// -------------------------------------------------------------------

namespace {

/// What a hook call gave back when it was not awaitable (a plain function): a finished future, so
/// that plain and coroutine hooks take the same road.
nb::object awaitable_or_done(nb::object result, const LoopContextPtr& loop) {
  // The hook's own awaitable passes through untouched. A plain function has already done its work
  // by this point, so whatever it returned is dropped here.
  if (is_awaitable(result)) return result;
  // The future is created by the call's own loop, so awaiting it there is valid, and it is
  // resolved with None before it is handed over. Both callers ignore the awaited value and look at
  // the dict instead.
  nb::object done = loop->loop.object().attr("create_future")();
  done.attr("set_result")(nb::none());
  return done;
}

// Only a Decode failure becomes a serialization error, carrying its bare text. Setup and Raised
// both become a provider error that names the hook, for example "before_request hook raised: "
// followed by the failure text.
llm::VornexError hook_error(const std::string& hook, const LoopCallFailure& failure) {
  if (failure.stage == LoopCallFailure::Stage::Decode)
    return llm::VornexError::serialization(failure.text);
  return llm::VornexError::provider("defaults", hook + " hook raised: " + failure.text);
}

/// `hook(method, body)` on the call's loop with the body as a dict; the dict as the hook left it
/// becomes the body.
std::shared_ptr<const providers::BeforeRequestHook> before_request_hook(PyRef hook) {
  // The lambda holds its own reference to the hook, so the returned object keeps working after the
  // defaults instance it came from is changed or gone.
  return std::make_shared<const providers::BeforeRequestHook>(
      [hook](std::string_view method, json::Value& body) -> rt::awaitable<llm::Result<void>> {
        // The hook works on a copy held by shared pointer, because both callbacks below need it
        // and the caller's body must stay as it was if anything fails.
        auto value = std::make_shared<json::Value>(body);
        // Filled by the start callback and read by the decoder, so both see the same dict object.
        // Edits made in place are picked up; a new dict that the hook merely returns is not.
        auto dict = std::make_shared<PyRef>();
        LoopContextPtr loop = current_loop_context();
        // The method name is copied into a string because the view given to the hook need not
        // outlive the point at which the callback runs.
        std::function<nb::object()> start = [hook, value, dict, name = std::string(method),
                                             loop]() {
          // The dict is built inside the callback rather than up front, so Python objects are
          // created only where the hook itself is called.
          nb::object d = json_to_py(*value, Markers::Plain);
          *dict = PyRef(d);
          return awaitable_or_done(hook.object()(nb::str(name.data(), name.size()), d), loop);
        };
        // The awaited value is ignored on purpose: the outcome is the dict that was passed in,
        // converted back to JSON after the hook has finished.
        LoopDecoder decode = [value, dict](nb::handle) -> std::optional<LoopCallFailure> {
          *value = py_to_json_outbound(dict->get(), "before_request body");
          return std::nullopt;
        };
        std::optional<LoopCallFailure> failure =
            co_await run_on_loop(loop, std::move(start), std::move(decode));
        // Leaving here skips the assignment below, so a failed hook never hands a half-edited body
        // to the engine.
        if (failure) co_return std::unexpected(hook_error("before_request", *failure));
        body = std::move(*value);
        co_return llm::Result<void>{};
      });
}

/// `hook(request)` on the call's loop with the request as a dict, read back as the request.
std::shared_ptr<const providers::BeforeCompletionHook> before_completion_hook(PyRef hook) {
  // This has the same shape as the before_request wrapper, but the round trip goes through the
  // typed request: the dict the hook leaves behind must still read as a CompletionRequest.
  return std::make_shared<const providers::BeforeCompletionHook>(
      [hook](llm::CompletionRequest& request) -> rt::awaitable<llm::Result<void>> {
        auto value = std::make_shared<llm::CompletionRequest>(request);
        auto dict = std::make_shared<PyRef>();
        LoopContextPtr loop = current_loop_context();
        std::function<nb::object()> start = [hook, value, dict, loop]() {
          serde::Result<nb::object> d = record_to_py(*value);
          // A request that has no dict form raises ValueError before the hook is called at all.
          if (!d) raise_py(PyExc_ValueError, d.error().text());
          *dict = PyRef(*d);
          return awaitable_or_done(hook.object()(*d), loop);
        };
        LoopDecoder decode = [value, dict](nb::handle) -> std::optional<LoopCallFailure> {
          // The whole request is read again from the dict, so a key that the hook gave a value of
          // the wrong type is reported as a Decode failure, which hook_error turns into a
          // serialization error.
          serde::Result<llm::CompletionRequest> read = from_py<llm::CompletionRequest>(dict->get());
          if (!read) return LoopCallFailure{LoopCallFailure::Stage::Decode, read.error().text()};
          *value = std::move(*read);
          return std::nullopt;
        };
        std::optional<LoopCallFailure> failure =
            co_await run_on_loop(loop, std::move(start), std::move(decode));
        if (failure) co_return std::unexpected(hook_error("before_completion", *failure));
        // The caller's request is replaced as a whole, and only once both the hook and the
        // read-back have succeeded.
        request = std::move(*value);
        co_return llm::Result<void>{};
      });
}

/// A stored None counts as set on the Python side but means "nothing" to the engine.
bool holds_value(const PyRef& ref) {
  // Null is tested first, since only a non-null reference can be asked whether it is None.
  return ref && !ref.get().is_none();
}

}  // namespace

// Builds a snapshot: each hook wrapper takes its own reference and the other fields are copied or
// converted, so assigning to the record later does not alter a result already returned. The
// universal hook goes into the nested base, the typed one beside the prompt and tools.
std::shared_ptr<const providers::CompletionProviderDefaults> engine_completion_defaults(
    const CompletionDefaultsRecord& record) {
  auto out = std::make_shared<providers::CompletionProviderDefaults>();
  if (holds_value(record.before_request))
    out->base.before_request = before_request_hook(record.before_request);
  out->system_prompt = record.system_prompt;
  out->tools = record.tools;
  // The conversion happens now, so later edits to the Python dict do not reach this result. The
  // name passed along identifies the field if the conversion raises.
  if (holds_value(record.response_format))
    out->response_format = llm_json(record.response_format.get(), "response_format");
  if (holds_value(record.before_completion))
    out->before_completion = before_completion_hook(record.before_completion);
  return out;
}

std::vector<llm::ToolDefinition> tool_definitions_from_py(nb::handle tools) {
  std::vector<llm::ToolDefinition> out;
  // The loaded elements are copies that belong to this temporary vector, so their values can be
  // moved out without touching the caller's tool objects.
  for (PyToolDefinition& def : Extract<std::vector<PyToolDefinition>>::load(tools))
    out.push_back(std::move(def.value));
  return out;
}

// --- the classes
// ------------------------------------------------------------------------------------------

namespace {

using BaseArg = std::optional<ObjectRef<PyBaseProviderDefaults>>;

/// The hook of a `base` argument, read under a shared borrow; none for None.
PyRef base_hook(const BaseArg& base) {
  // Only the hook is taken from the bag; the bag itself is not kept. Setting before_request on
  // that bag afterwards therefore has no effect on the object that was built from it.
  if (!base) return {};
  SharedRef<PyBaseProviderDefaults> ref(base->get());
  return ref.get().before_request;
}

// None is turned into a null reference, so for values that pass through here a plain bool test on
// the reference answers whether something is set. Nothing checks that a hook is callable; an
// object that cannot be called raises when the hook is run.
PyRef stored(nb::object value) {
  return value.is_none() ? PyRef() : PyRef(value);
}
// The inverse of stored: a null reference goes back to Python as None, anything else as the very
// object that was given.
nb::object shown(const PyRef& ref) {
  return ref ? ref.object() : nb::none();
}
// The reprs print lowercase true and false, not Python's True and False.
const char* flag(bool set) {
  return set ? "true" : "false";
}

/// Conversion failures of a `tools` value carry the parameter's name.
std::vector<llm::ToolDefinition> tools_argument(nb::handle tools, const char* name) {
  // Only Python errors are caught and given the name; any other C++ exception passes through
  // unchanged.
  try {
    return tool_definitions_from_py(tools);
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), name);
  }
}

// BaseProviderDefaults
PyBaseProviderDefaults make_base(nb::object before_request) {
  PyBaseProviderDefaults out;
  out.before_request = stored(std::move(before_request));
  return out;
}
nb::object base_get_hook(const PyBaseProviderDefaults& self) {
  return shown(self.before_request);
}
void base_set_hook(PyBaseProviderDefaults& self, nb::object value) {
  // Assigning None clears the hook, because stored maps it to a null reference.
  self.before_request = stored(std::move(value));
}
std::string base_repr(const PyBaseProviderDefaults& self) {
  // With no hook set this gives BaseProviderDefaults(has_before_request=false).
  return std::string("BaseProviderDefaults(has_before_request=") + flag(bool(self.before_request)) +
         ")";
}

// CompletionProviderDefaults
PyCompletionProviderDefaults make_completion(BaseArg base, std::optional<std::string> system_prompt,
                                             nb::object tools, nb::object response_format,
                                             nb::object before_completion) {
  PyCompletionProviderDefaults out;
  // The base argument is reduced to its hook here; get_base later builds a new bag around that
  // hook.
  out.record.before_request = base_hook(base);
  out.record.system_prompt = std::move(system_prompt);
  // None and an empty list end up the same, as an empty vector, so the tools getter returns an
  // empty list and not None.
  if (!tools.is_none()) out.record.tools = tools_argument(tools, "tools");
  out.record.response_format = stored(std::move(response_format));
  out.record.before_completion = stored(std::move(before_completion));
  return out;
}
// Each read returns a new bag holding the stored hook. Writing d.base.before_request = f therefore
// changes only that temporary bag; to change d, assign a bag to d.base.
template <class T>
PyBaseProviderDefaults get_base(const T& self) {
  PyBaseProviderDefaults out;
  // The completion class keeps its hook inside record, while the other classes hold it directly.
  // The test is made at compile time on the dependent type, so the branch that does not fit T is
  // never instantiated.
  if constexpr (requires { self.record; })
    out.before_request = self.record.before_request;
  else
    out.before_request = self.before_request;
  return out;
}
// Replaces the stored hook with that of the given bag. A bag without a hook clears it, as nothing
// is merged.
template <class T>
void set_base(T& self, ObjectRef<PyBaseProviderDefaults> value) {
  // The hook is copied out first, so the shared borrow of the bag has ended before self is
  // written.
  PyRef hook = base_hook(BaseArg(std::move(value)));
  if constexpr (requires { self.record; })
    self.record.before_request = std::move(hook);
  else
    self.before_request = std::move(hook);
}
std::optional<std::string> completion_get_prompt(const PyCompletionProviderDefaults& self) {
  return self.record.system_prompt;
}
void completion_set_prompt(PyCompletionProviderDefaults& self, std::optional<std::string> value) {
  // An empty optional, which is what None becomes, removes the prompt. An empty string still
  // counts as a set prompt.
  self.record.system_prompt = std::move(value);
}
// The tools are returned by value, so appending to the list that Python receives does not change
// the stored ones. Assign a whole list to the property instead.
std::vector<PyToolDefinition> completion_get_tools(const PyCompletionProviderDefaults& self) {
  return py_tool_definitions(self.record.tools);
}
// Takes self as a plain object rather than a reference, so that this function decides when the
// borrow begins. Unlike the constructor it has no shortcut for None: the value goes straight to
// the conversion, and errors name the parameter "value".
void completion_set_tools(nb::object self, nb::object value) {
  // Converted before the exclusive borrow, so a failed conversion never holds the instance.
  std::vector<llm::ToolDefinition> tools = tools_argument(value, "value");
  ExclusiveRef<PyCompletionProviderDefaults> ref(
      downcast_class<PyCompletionProviderDefaults>(self));
  ref.get().record.tools = std::move(tools);
}
// Hands back the same object that was stored, so editing the dict in place does change what the
// next engine_completion_defaults call converts.
nb::object completion_get_format(const PyCompletionProviderDefaults& self) {
  return shown(self.record.response_format);
}
void completion_set_format(PyCompletionProviderDefaults& self, nb::object value) {
  self.record.response_format = stored(std::move(value));
}
nb::object completion_get_hook(const PyCompletionProviderDefaults& self) {
  return shown(self.record.before_completion);
}
void completion_set_hook(PyCompletionProviderDefaults& self, nb::object value) {
  self.record.before_completion = stored(std::move(value));
}
// Shows presence and counts, not contents. With a prompt and two tools only, it reads
// CompletionProviderDefaults(has_system_prompt=true, tools_len=2, has_response_format=false,
// has_before_completion=false). The universal hook is not shown.
std::string completion_repr(const PyCompletionProviderDefaults& self) {
  const CompletionDefaultsRecord& r = self.record;
  return std::string("CompletionProviderDefaults(has_system_prompt=") +
         flag(r.system_prompt.has_value()) + ", tools_len=" + std::to_string(r.tools.size()) +
         ", has_response_format=" + flag(bool(r.response_format)) +
         ", has_before_completion=" + flag(bool(r.before_completion)) + ")";
}

// EmbeddingProviderDefaults
PyEmbeddingProviderDefaults make_embedding(BaseArg base) {
  PyEmbeddingProviderDefaults out;
  out.before_request = base_hook(base);
  return out;
}
// The text is fixed, so it does not tell whether a base hook is set.
std::string embedding_repr(const PyEmbeddingProviderDefaults&) {
  return "EmbeddingProviderDefaults()";
}

// The role classes
template <int Role>
PyRoleProviderDefaults<Role> make_role(BaseArg base, nb::object before) {
  // Both hooks are optional and independent: the universal one comes out of base, the role's own
  // one from before.
  PyRoleProviderDefaults<Role> out;
  out.before_request = base_hook(base);
  out.before = stored(std::move(before));
  return out;
}
template <int Role>
nb::object role_get_hook(const PyRoleProviderDefaults<Role>& self) {
  return shown(self.before);
}
template <int Role>
void role_set_hook(PyRoleProviderDefaults<Role>& self, nb::object value) {
  self.before = stored(std::move(value));
}
template <int Role>
std::string role_repr(const PyRoleProviderDefaults<Role>& self) {
  // The class name comes from the role table, so role 0 with a hook prints
  // AudioSpeechProviderDefaults(has_before=true).
  return std::string(kRoleDefaultsNames[Role]) + "(has_before=" + flag(bool(self.before)) + ")";
}

}  // namespace

void PyClass<PyBaseProviderDefaults>::declare(nb::class_<PyBaseProviderDefaults>& cls) {
  // Marking the argument as accepting None, besides defaulting to it, lets callers pass None
  // explicitly as well as leave it out.
  bind::constructor<&make_base>(cls, nb::arg("before_request").none() = nb::none());
  bind::property<&base_get_hook, &base_set_hook>(cls, "before_request",
                                                 "The configured ``before_request`` hook, if any.");
  bind::method<&base_repr>(cls, "__repr__");
}

void PyClass<PyCompletionProviderDefaults>::declare(nb::class_<PyCompletionProviderDefaults>& cls) {
  // The argument names are matched to the parameters of make_completion by position, so both lists
  // must keep the same order.
  bind::constructor<&make_completion>(
      cls, nb::arg("base").none() = nb::none(), nb::arg("system_prompt").none() = nb::none(),
      nb::arg("tools").none() = nb::none(), nb::arg("response_format").none() = nb::none(),
      nb::arg("before_completion").none() = nb::none());
  bind::property<&get_base<PyCompletionProviderDefaults>, &set_base<PyCompletionProviderDefaults>>(
      cls, "base", "The universal base defaults bag.");
  bind::property<&completion_get_prompt, &completion_set_prompt>(cls, "system_prompt",
                                                                 "Default system prompt, if set.");
  bind::property<&completion_get_tools, &completion_set_tools>(cls, "tools",
                                                               "Default tool definitions.");
  bind::property<&completion_get_format, &completion_set_format>(
      cls, "response_format", "Default response-format dict, if set.");
  bind::property<&completion_get_hook, &completion_set_hook>(
      cls, "before_completion", "Typed completion-level ``before_completion`` hook, if set.");
  bind::method<&completion_repr>(cls, "__repr__");
}

void PyClass<PyEmbeddingProviderDefaults>::declare(nb::class_<PyEmbeddingProviderDefaults>& cls) {
  bind::constructor<&make_embedding>(cls, nb::arg("base").none() = nb::none());
  bind::property<&get_base<PyEmbeddingProviderDefaults>, &set_base<PyEmbeddingProviderDefaults>>(
      cls, "base");
  bind::method<&embedding_repr>(cls, "__repr__");
}

// One definition serves all the roles; the class names and docstrings come from the tables in the
// header, indexed by Role.
template <int Role>
void PyClass<PyRoleProviderDefaults<Role>>::declare(nb::class_<PyRoleProviderDefaults<Role>>& cls) {
  bind::constructor<&make_role<Role>>(cls, nb::arg("base").none() = nb::none(),
                                      nb::arg("before").none() = nb::none());
  bind::property<&get_base<PyRoleProviderDefaults<Role>>, &set_base<PyRoleProviderDefaults<Role>>>(
      cls, "base");
  bind::property<&role_get_hook<Role>, &role_set_hook<Role>>(cls, "before");
  bind::method<&role_repr<Role>>(cls, "__repr__");
}

namespace {
// The flag exists for its initializer, which registers the classes during static initialization.
// The role rows must run from 0 to kRoleCount - 1, here 8; a new role needs a row here as well as
// an entry in both header tables.
const bool registered = register_additions({
    {"BaseProviderDefaults", &class_getter<PyBaseProviderDefaults>},
    {"CompletionProviderDefaults", &class_getter<PyCompletionProviderDefaults>},
    {"EmbeddingProviderDefaults", &class_getter<PyEmbeddingProviderDefaults>},
    {kRoleDefaultsNames[0], &class_getter<PyRoleProviderDefaults<0>>},
    {kRoleDefaultsNames[1], &class_getter<PyRoleProviderDefaults<1>>},
    {kRoleDefaultsNames[2], &class_getter<PyRoleProviderDefaults<2>>},
    {kRoleDefaultsNames[3], &class_getter<PyRoleProviderDefaults<3>>},
    {kRoleDefaultsNames[4], &class_getter<PyRoleProviderDefaults<4>>},
    {kRoleDefaultsNames[5], &class_getter<PyRoleProviderDefaults<5>>},
    {kRoleDefaultsNames[6], &class_getter<PyRoleProviderDefaults<6>>},
    {kRoleDefaultsNames[7], &class_getter<PyRoleProviderDefaults<7>>},
    {kRoleDefaultsNames[8], &class_getter<PyRoleProviderDefaults<8>>},
});
}  // namespace

}  // namespace vornex::py
