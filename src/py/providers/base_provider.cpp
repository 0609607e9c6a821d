// BaseProvider: builders, attributes, the complete/stream calls through the engine's base-provider
// wrapper, and structured extraction into a pydantic-style schema class.
#include "py/providers/base_provider.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "providers/common/base_provider.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/llm/message.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/pyerr.h"

namespace vornex::py {

// Joins the two halves of a provider into one engine model. Both `complete` and `stream` call this
// anew each time, so nothing is cached between requests; `extract` does not use it and goes to the
// inner model directly.
llm::CompletionModelPtr base_provider_engine_model(const PyBaseProvider& provider) {
  return std::make_shared<providers::BaseProvider>(
      engine_completion_defaults(provider.defaults),
      get_inner_completion_model(provider.inner.get()));
}

namespace {

/// What an `extract` call hands back to the loop: the parsed answer and the schema to validate it.
struct ExtractedJson {
  json::Value value;
  // Travels with the answer because `model_validate` is called on it only after the request has
  // finished.
  PyRef schema;
};

}  // namespace

// Validation happens here, when the finished result is turned into a Python object; `extract_body`
// itself only parses the JSON text.
template <>
struct ToPy<ExtractedJson> {
  static nb::object convert(ExtractedJson&& parsed) {
    // Kept outside the `try`, so a failure in this conversion is not reported as a validation
    // error.
    nb::object data = json_to_py(parsed.value, Markers::Plain);
    try {
      // The lookup and the call are both covered: a schema without `model_validate` ends in the
      // same ValueError as an answer that does not fit. The original exception type is lost, but
      // its text is kept in the message.
      return parsed.schema.object().attr("model_validate")(data);
    } catch (nb::python_error& e) {
      raise_py(PyExc_ValueError, "schema.model_validate() raised: " + exception_text(e.value()));
    }
  }
  // The real type depends on the schema passed at run time, so the stub can promise nothing
  // narrower.
  static std::string stub() { return "Any"; }
};

namespace {

// Keeps `inner` as the Python object and leaves the engine model to be fetched per call. The
// object is also what `model_id` and `provider_id` are read from.
PyBaseProvider make_provider(ObjectRef<PyCompletionModel> inner,
                             std::optional<ObjectRef<PyCompletionProviderDefaults>> defaults) {
  PyBaseProvider out;
  out.inner = PyRef(inner.object);
  if (defaults) {
    SharedRef<PyCompletionProviderDefaults> ref(defaults->get());
    // The record is copied, so assigning another field on the caller's defaults object later does
    // not change this provider.
    out.defaults = ref.get().record;
  }
  return out;
}

/// A plain `BaseProvider` over the same inner model with one part of the defaults replaced.
template <typename Change>
PyBaseProvider rebuilt(const PyBaseProvider& self, Change&& change) {
  PyBaseProvider out;
  out.inner = self.inner;
  // The copy must precede `change`, or it would overwrite the change. As `self` is const and only
  // the copy is edited, a chain of two `with_` calls builds two new providers and leaves the first
  // one as it was.
  out.defaults = self.defaults;
  change(out.defaults);
  return out;
}

PyBaseProvider with_system_prompt(const PyBaseProvider& self, std::string system_prompt) {
  return rebuilt(self,
                 [&](CompletionDefaultsRecord& d) { d.system_prompt = std::move(system_prompt); });
}
PyBaseProvider with_tools(const PyBaseProvider& self, nb::object tools) {
  std::vector<llm::ToolDefinition> list;
  // Tools are parsed now, so a malformed definition fails in this call and names the `tools`
  // argument, not later during a request.
  try {
    list = tool_definitions_from_py(tools);
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), "tools");
  }
  return rebuilt(self, [&](CompletionDefaultsRecord& d) { d.tools = std::move(list); });
}
// The object is stored as given, with no check here, unlike the tools, which are parsed at once.
PyBaseProvider with_response_format(const PyBaseProvider& self, nb::object response_format) {
  return rebuilt(self,
                 [&](CompletionDefaultsRecord& d) { d.response_format = PyRef(response_format); });
}
PyBaseProvider with_before_request(const PyBaseProvider& self, nb::object hook) {
  return rebuilt(self, [&](CompletionDefaultsRecord& d) { d.before_request = PyRef(hook); });
}
PyBaseProvider with_before_completion(const PyBaseProvider& self, nb::object hook) {
  return rebuilt(self, [&](CompletionDefaultsRecord& d) { d.before_completion = PyRef(hook); });
}
PyBaseProvider with_defaults(const PyBaseProvider& self,
                             ObjectRef<PyCompletionProviderDefaults> defaults) {
  // The borrow lives until the end of the function, so it is still held while the lambda copies
  // the record. That assignment replaces the whole copy `rebuilt` made from `self`, with no
  // merging of fields.
  SharedRef<PyCompletionProviderDefaults> ref(defaults.get());
  return rebuilt(self, [&](CompletionDefaultsRecord& d) { d = ref.get().record; });
}

// Gives out a snapshot: assigning to a field of the returned object leaves the provider alone.
// `with_defaults` is the way to put an edited record to use.
PyCompletionProviderDefaults provider_defaults(const PyBaseProvider& self) {
  PyCompletionProviderDefaults out;
  out.record = self.defaults;
  return out;
}
nb::object provider_inner(const PyBaseProvider& self) {
  return self.inner.object();
}

/// A str attribute of the inner model, or none (errors and other types swallowed).
std::optional<std::string> inner_text(const PyBaseProvider& self, const char* attribute) {
  PyObject* value = PyObject_GetAttrString(self.inner.get().ptr(), attribute);
  if (value == nullptr) {
    // Returning normally with an exception still set makes Python raise a SystemError, so the
    // failed lookup is cleared first.
    PyErr_Clear();
    return std::nullopt;
  }
  // Takes over the new reference, so it is released on every return below; `value` stays usable
  // for as long as `owned` lives.
  nb::object owned = nb::steal(value);
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy into a `std::string` before `owned` goes
  // away. Passing the size keeps text after an embedded NUL.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  // A str holding a lone surrogate, for example, has no UTF-8 form and gives null here.
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}
// Always yields a str, whatever the inner model offers, while `provider_id` below reports a
// missing value as None.
std::string provider_model_id(const PyBaseProvider& self) {
  return inner_text(self, "model_id").value_or("");
}
std::optional<std::string> provider_provider_id(const PyBaseProvider& self) {
  return inner_text(self, "provider_id");
}
std::string provider_repr(const PyBaseProvider& self) {
  return "BaseProvider(model_id=" + provider_model_id(self) + ")";
}

// The request holds only the caller's messages and options; the defaults are added by the wrapper
// model. Building both happens during the call, so whatever they throw is raised at once and not
// on `await`.
Awaitable<CompletionResult> provider_complete(const PyBaseProvider& self,
                                              std::vector<PyChatMessage> messages,
                                              std::optional<PyCompletionOptions> options) {
  llm::CompletionRequest request = build_completion_request(messages, options);
  return py_complete_with_model(base_provider_engine_model(self), std::move(request));
}

// Takes the same route as `provider_complete`, with `on_chunk` handed on unexamined.
nb::object provider_stream(const PyBaseProvider& self, std::vector<PyChatMessage> messages,
                           nb::object on_chunk, std::optional<PyCompletionOptions> options) {
  llm::CompletionRequest request = build_completion_request(messages, options);
  return py_stream_with_model(base_provider_engine_model(self), std::move(request),
                              std::move(on_chunk));
}

using ExtractResult = std::expected<ExtractedJson, PendingError>;

// All parameters are taken by value: the coroutine goes on after `provider_extract` has returned,
// and references to that function's locals would dangle.
rt::awaitable<ExtractResult> extract_body(llm::CompletionModelPtr model,
                                          llm::CompletionRequest request, PyRef schema) {
  llm::Result<llm::CompletionResponse> outcome = co_await model->complete(std::move(request));
  if (!outcome) co_return std::unexpected(llm_error_to_py_err(outcome.error()));
  std::string text = outcome->content.value_or("");
  serde::Result<json::Value> parsed = serde::parse_json_text(text);
  // The whole reply has to parse; nothing here cuts JSON out of surrounding prose. The raw text
  // goes into the message so that the caller can see what the model answered.
  if (!parsed) {
    co_return std::unexpected(PendingError::builtin(
        PyExc_ValueError, "extract(): provider response was not valid JSON: " +
                              parsed.error().text() + "; raw content: " + text));
  }
  co_return ExtractedJson{std::move(*parsed), std::move(schema)};
}

// Prepares everything that needs the schema class during the call, so a bad schema raises before a
// coroutine exists. The inner model is called without the defaults wrapper: of the defaults, only
// the system prompt is used here, while default tools, response format and hooks take no part.
Awaitable<ExtractResult> provider_extract(const PyBaseProvider& self, nb::object schema,
                                          std::vector<PyChatMessage> messages) {
  nb::object json_schema;
  try {
    // A missing method and an exception raised inside it both end in the TypeError below.
    json_schema = schema.attr("model_json_schema")();
  } catch (nb::python_error& e) {
    raise_py(PyExc_TypeError,
             "schema must be a pydantic BaseModel subclass exposing model_json_schema(): " +
                 exception_text(e.value()));
  }
  // Sent to the provider as the response format: plain JSON, refused before any request when
  // a part of it has no JSON form.
  json::Value schema_value;
  try {
    schema_value = py_to_json_outbound(json_schema, {});
  } catch (nb::python_error& e) {
    // Makes the caught error current again so that `current_exception_message()` has something to
    // read; `raise_py` then raises the ValueError in its place.
    e.restore();
    raise_py(PyExc_ValueError,
             "failed to convert pydantic schema to JSON: " + current_exception_message());
  }
  // Used when the schema has no `__name__` or one that is not a str. For a class `Invoice`, the
  // name sent is "Invoice".
  std::string name = "Extracted";
  PyObject* dunder = PyObject_GetAttrString(schema.ptr(), "__name__");
  if (dunder == nullptr) {
    PyErr_Clear();
  } else {
    nb::object owned = nb::steal(dunder);
    if (PyUnicode_Check(dunder)) name = nb::cast<std::string>(owned);
  }
  llm::CompletionRequest request;
  for (const PyChatMessage& m : messages) request.messages.push_back(m.value);
  // Only the first message counts here: extraction puts the prompt first unless it already is.
  if (self.defaults.system_prompt &&
      (request.messages.empty() || request.messages.front().role != llm::Role::System)) {
    // With the default prompt "be terse" and messages [user, system], the first role is user, so
    // the request becomes [system, user, system]. With [system, user], nothing is inserted.
    llm::ChatMessage system;
    system.role = llm::Role::System;
    system.content = *self.defaults.system_prompt;
    request.messages.insert(request.messages.begin(), std::move(system));
  }
  // This is the structured-output form of OpenAI's chat API. `strict` asks the service to hold to
  // the schema; the answer is still validated on return.
  request.response_format =
      json::Value::object({{"type", "json_schema"},
                           {"json_schema", json::Value::object({{"name", name},
                                                                {"schema", std::move(schema_value)},
                                                                {"strict", true}})}});
  llm::CompletionModelPtr model = get_inner_completion_model(self.inner.get());
  // The loop context is taken here, during the caller's own call, not inside the coroutine body.
  // `PyRef(schema)` gives the coroutine its own hold on the class.
  return {with_loop_context(running_loop_context(),
                            extract_body(std::move(model), std::move(request), PyRef(schema)))};
}

}  // namespace

void PyClass<PyBaseProvider>::declare(nb::class_<PyBaseProvider>& cls) {
  // Omitting `defaults` or passing None reaches `make_provider` as an empty optional, and the
  // record stays default-constructed.
  bind::constructor<&make_provider>(cls, nb::arg("inner"), nb::arg("defaults").none() = nb::none());
  bind::method<&with_system_prompt>(
      cls, "with_system_prompt", nb::arg("system_prompt"),
      "Return a clone with ``system_prompt`` set on the completion defaults.");
  bind::method<&with_tools>(cls, "with_tools", nb::arg("tools"),
                            "Return a clone with the default tool list replaced.");
  bind::method<&with_response_format>(
      cls, "with_response_format", nb::arg("response_format").none(),
      "Return a clone with the default ``response_format`` replaced.");
  bind::method<&with_before_request>(
      cls, "with_before_request", nb::arg("hook").none(),
      "Return a clone with the universal JSON-level ``before_request`` hook\n"
      "set on the embedded base defaults.");
  bind::method<&with_before_completion>(
      cls, "with_before_completion", nb::arg("hook").none(),
      "Return a clone with the typed ``before_completion`` hook set.");
  bind::method<&with_defaults>(cls, "with_defaults", nb::arg("defaults"),
                               "Return a clone with the entire defaults bag replaced.");
  bind::getter<&provider_defaults>(cls, "defaults", "The currently configured defaults.");
  bind::getter<&provider_inner>(cls, "inner",
                                "Return a fresh handle to the wrapped completion model.");
  bind::getter<&provider_model_id>(cls, "model_id", "The wrapped completion model's ``model_id``.");
  bind::getter<&provider_provider_id>(
      cls, "provider_id",
      "The wrapped completion model's ``provider_id``, if it exposes one.\n\n"
      "Built-in providers expose no such attribute and give None.");
  bind::method<&provider_complete>(cls, "complete", nb::arg("messages"),
                                   nb::arg("options").none() = nb::none(),
                                   "Perform a chat completion with the defaults applied.");
  bind::method<&provider_stream>(
      cls, "stream", nb::arg("messages"), nb::arg("on_chunk").none() = nb::none(),
      nb::arg("options").none() = nb::none(),
      "Stream a chat completion with the defaults applied (once, before the\n"
      "stream opens).");
  bind::method<&provider_extract>(
      cls, "extract", nb::arg("schema"), nb::arg("messages"),
      "Typed structured extraction.\n\n"
      "Calls ``complete()`` with a ``response_format`` derived from the\n"
      "supplied pydantic model's ``model_json_schema()`` and returns\n"
      "``schema.model_validate(parsed_json_content)``.\n\n"
      "Args:\n"
      "    schema: A pydantic ``BaseModel`` subclass (the class, not an instance)\n"
      "        exposing ``model_json_schema()`` and ``model_validate()``.\n"
      "    messages: A list of ``ChatMessage`` objects.\n\n"
      "Returns:\n"
      "    A coroutine resolving to an instance of ``schema``.");
  bind::method<&provider_repr>(cls, "__repr__");
}

namespace {
// Runs the registration as a side effect of initializing the constant.
const bool registered = register_additions({{"BaseProvider", &class_getter<PyBaseProvider>}});
}  // namespace

}  // namespace vornex::py
