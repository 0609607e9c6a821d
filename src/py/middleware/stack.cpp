// MiddlewareStack, Middleware and the bridge that runs a Python middleware's `apply` around each
// completion.
#include "middleware/stack.h"

#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/call.h"
#include "py/llm/token_usage.h"
#include "py/middleware/cache_classes.h"
#include "py/middleware/retry_classes.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/pyerr.h"

namespace vornex::py {

// Builds chains of completion-model decorators from Python and lets a Python object take part as
// one of them. `layer`, `with_retry` and `with_cache` push onto one shared engine stack; `apply`
// passes a model's engine model through that stack and returns the result as a new Python model. A
// Python middleware is stored as a factory that puts a `PyMiddlewareBridge` around the model
// inside it. For a completion, the bridge runs the middleware's coroutine on the current call's
// event loop and turns the outcome into an engine response or error; streams and queries skip
// Python.
struct PyMiddlewareStack {
  std::shared_ptr<middleware::MiddlewareStack> stack =
      std::make_shared<middleware::MiddlewareStack>();
};
// Carries no state: `layer` recognizes a Python middleware by its `apply` attribute and not by
// this type.
struct PyMiddleware {};

template <>
struct PyClass<PyMiddlewareStack> {
  static constexpr const char* name = "MiddlewareStack";
  static constexpr const char* doc =
      "MiddlewareStack()\n--\n\n"
      "A composable stack of `Middleware` layers.\n\n"
      "Add layers with `layer` or the conveniences `with_retry` and `with_cache`; the first\n"
      "layer added becomes the outermost wrapper. `apply` returns a new `CompletionModel`\n"
      "that runs every layer around the supplied model.\n\n"
      "Example::\n\n"
      "    stack = MiddlewareStack().with_retry(RetryConfig(max_retries=5)).with_cache(\n"
      "        CacheConfig(ttl_seconds=600))\n"
      "    model = stack.apply(CompletionModel.openai())\n";
  static void declare(nb::class_<PyMiddlewareStack>& cls);
};
template <>
struct PyClass<PyMiddleware> {
  static constexpr const char* name = "Middleware";
  // Opts in to subclassing from Python; `PyClass<PyMiddlewareStack>` sets no such flag.
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "Middleware()\n--\n\n"
      "Abstract base class for Python-implemented LLM middleware.\n\n"
      "A subclass overrides `async def apply(self, model, messages, options)`: `model` is the\n"
      "inner `CompletionModel` produced by the rest of the chain, and\n"
      "`await model.complete(messages, options)` forwards the request.\n\n"
      "Example::\n\n"
      "    class LoggingMiddleware(Middleware):\n"
      "        async def apply(self, model, messages, options=None):\n"
      "            print('calling', model.model_id)\n"
      "            response = await model.complete(messages, options)\n"
      "            print('reply length', len(response.content or ''))\n"
      "            return response\n\n"
      "    model = MiddlewareStack().layer(LoggingMiddleware()).apply(CompletionModel.openai())\n";
  static void declare(nb::class_<PyMiddleware>& cls);
};

namespace {

/// A completion model that calls a Python object's `apply(model, messages, options)` around each
/// completion; streams go straight to the inner model.
class PyMiddlewareBridge final : public llm::CompletionModel {
 public:
  PyMiddlewareBridge(PyRef middleware, llm::CompletionModelPtr inner)
      : middleware_(std::move(middleware)), inner_(std::move(inner)) {}

  // A wrapped model reports the id of the model inside it, so adding this layer does not change
  // what callers see.
  std::string model_id() const override { return inner_->model_id(); }

  // Packs the Python work into a callable, hands it to `response_from_loop` and suspends until the
  // coroutine's result has been decoded. Failures come back as error values, worded by the stage
  // in which they happened.
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override {
    // `apply` always gets three arguments: middleware written to the documented signature must not
    // break.
    auto start = [middleware = middleware_, inner = inner_,
                  request = std::move(request)]() -> nb::object {
      // Built over `inner`, so `model.complete` called within `apply` goes on to the next layer
      // inwards and does not enter this bridge again.
      nb::object model = create_completion_model_object(inner);
      nb::object messages = to_py(py_chat_messages(request.messages));
      nb::object options = completion_options_from_request(request);
      nb::object awaitable;
      // Guards the call alone. The body of an `async def` has not started yet, so what is caught
      // here is, for example, a wrong number of parameters; errors from the body appear once the
      // coroutine is awaited.
      try {
        awaitable = middleware.object().attr("apply")(model, messages, options);
      } catch (nb::python_error& e) {
        raise_py(PyExc_RuntimeError, "Middleware.apply() raised before yielding a coroutine: " +
                                         exception_text(e.value()));
      }
      // A plain `def apply` that returns a response directly ends up here, since there is nothing
      // to await.
      if (!is_awaitable(awaitable))
        raise_py(PyExc_TypeError,
                 "Middleware.apply() must be an async def returning a coroutine: got " +
                     type_qualname(awaitable));
      return awaitable;
    };
    // All Python work sits in `start` because this coroutine may run on a runtime worker, and
    // those never take the interpreter lock.
    auto outcome = co_await response_from_loop(current_loop_context(), std::move(start));
    if (outcome) co_return std::move(*outcome);
    const LoopCallFailure& f = outcome.error();
    switch (f.stage) {
      case LoopCallFailure::Stage::Setup:
        co_return std::unexpected(failure("dispatch setup failed: " + f.text));
      case LoopCallFailure::Stage::Raised:
        co_return std::unexpected(failure("Middleware.apply() raised: " + f.text));
      case LoopCallFailure::Stage::Decode:
        co_return std::unexpected(
            failure("failed to decode Middleware.apply() result: ValueError: Middleware.apply() "
                    "must return "
                    "CompletionResponse or a compatible dict: " +
                    f.text));
    }
    // Reached only if `stage` matches no case above; it gives that path a result as well.
    co_return std::unexpected(failure(f.text));
  }

  // Since `apply` is not called here, whatever a middleware does to messages or responses has no
  // effect on streamed calls.
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override {
    return inner_->stream(std::move(request));
  }
  // Passed on so that whatever the inner model can answer stays reachable through the wrapper.
  std::optional<json::Value> query(std::string_view name) const override {
    return inner_->query(name);
  }

 private:
  // Labels bridge failures with the provider name `middleware`, which tells them apart from errors
  // of the wrapped provider.
  static llm::VornexError failure(std::string message) {
    return llm::VornexError::provider("middleware", std::move(message));
  }

  // Copied together with `inner_` into the callable of each completion, so a call in progress does
  // not depend on the bridge's own members.
  PyRef middleware_;
  llm::CompletionModelPtr inner_;
};

PyMiddlewareStack make_stack() {
  return {};
}

// Tests for the two built-in types first, so that those are pushed as plain configs and need no
// Python call per completion. Any other object becomes a custom layer. The stack is changed in
// place and the same Python object is returned, which is what makes chaining work.
nb::object layer(ObjectRef<PyMiddlewareStack> self, nb::object middleware) {
  auto& stack = *self.get().stack;
  PyObject* retry = lazy_type_object<PyRetryMiddleware>();
  PyObject* cache = lazy_type_object<PyCacheMiddleware>();
  // A null type object means that a Python error is already set, and it is passed on as it stands.
  if (retry == nullptr || cache == nullptr) throw nb::python_error();
  if (PyObject_TypeCheck(middleware.ptr(), reinterpret_cast<PyTypeObject*>(retry))) {
    stack.push(nb::inst_ptr<PyRetryMiddleware>(middleware)->config);
  } else if (PyObject_TypeCheck(middleware.ptr(), reinterpret_cast<PyTypeObject*>(cache))) {
    stack.push(nb::inst_ptr<PyCacheMiddleware>(middleware)->config);
  } else {
    // Any object with an `apply` attribute is accepted, whether or not it derives from
    // `Middleware`. That the attribute is callable and returns an awaitable is checked at the
    // first completion, not here.
    PyObject* apply = PyObject_GetAttrString(middleware.ptr(), "apply");
    if (apply == nullptr) {
      // Only a missing attribute is reworded as the `TypeError` below; another exception, say one
      // from a property getter, reaches the caller unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      raise_py(PyExc_TypeError,
               "layer() expects a RetryMiddleware, CacheMiddleware, or Middleware subclass with an "
               "`apply` method");
    }
    // Only the presence of the attribute mattered. The bridge looks `apply` up again for each
    // completion, so a later reassignment on the instance takes effect.
    Py_DECREF(apply);
    PyRef held(middleware);
    // Each call of the factory makes a new bridge, but all of them refer to the same Python
    // object. State kept on a middleware instance is therefore shared by the models built from
    // this stack.
    stack.push(
        middleware::CustomLayer([held](llm::CompletionModelPtr inner) -> llm::CompletionModelPtr {
          return std::make_shared<PyMiddlewareBridge>(held, std::move(inner));
        }));
  }
  return self.object;
}

// With no config, or an explicit `None`, a default-constructed `RetryConfig` is used. A layer is
// pushed either way, so `with_retry()` on an empty stack gives a length of 1.
nb::object with_retry(ObjectRef<PyMiddlewareStack> self, std::optional<PyRetryConfig> config) {
  self.get().stack->push(config ? config->value : core::RetryConfig{});
  return self.object;
}

// Like `with_retry`, except that the fallback for a missing config comes from
// `cache_config_or_default`.
nb::object with_cache(ObjectRef<PyMiddlewareStack> self, std::optional<PyCacheConfig> config) {
  self.get().stack->push(cache_config_or_default(config));
  return self.object;
}

// Unwraps the Python model to its engine model, lets the stack wrap that and puts the result into
// a new Python object. The object passed in is not replaced, so the caller can go on using it
// without the layers.
nb::object apply(const PyMiddlewareStack& self, ObjectRef<PyCompletionModel> model) {
  return create_completion_model_object(
      self.stack->apply(get_inner_completion_model(model.object)));
}

std::size_t size(const PyMiddlewareStack& self) {
  return self.stack->size();
}
std::string stack_repr(const PyMiddlewareStack& self) {
  return "MiddlewareStack(layers=" + std::to_string(self.stack->size()) + ")";
}

PyMiddleware make_middleware() {
  return {};
}
// Raises at the call and not on awaiting, so a `Middleware` subclass without an override fails in
// the bridge's "raised before yielding a coroutine" branch.
void base_apply(const PyMiddleware&, nb::object, nb::object, nb::object) {
  raise_py(PyExc_NotImplementedError,
           "Middleware subclass must override apply(model, messages, options)");
}

}  // namespace

void PyClass<PyMiddlewareStack>::declare(nb::class_<PyMiddlewareStack>& cls) {
  bind::constructor<&make_stack>(cls);
  bind::method<&layer>(
      cls, "layer", nb::arg("middleware"),
      "Add a middleware layer.\n\n"
      "Accepts a `RetryMiddleware`, a `CacheMiddleware`, or any object with an async\n"
      "`apply(model, messages, options)` method (a `Middleware` subclass). The first layer\n"
      "added becomes the outermost wrapper. Returns the stack for chaining.");
  // `.none()` lets a caller pass `None` explicitly, which reaches the function as an empty
  // optional just like an omitted argument.
  bind::method<&with_retry>(cls, "with_retry", nb::arg("config").none() = nb::none(),
                            "Convenience: add a `RetryMiddleware` layer.");
  bind::method<&with_cache>(cls, "with_cache", nb::arg("config").none() = nb::none(),
                            "Convenience: add a `CacheMiddleware` layer.");
  bind::method<&apply>(
      cls, "apply", nb::arg("model"),
      "Apply every registered layer to `model` and return the fully\nwrapped `CompletionModel`.");
  bind::method<&size>(cls, "__len__", "The number of layers currently registered.");
  bind::method<&stack_repr>(cls, "__repr__");
}

void PyClass<PyMiddleware>::declare(nb::class_<PyMiddleware>& cls) {
  bind::constructor<&make_middleware>(cls);
  bind::method<&base_apply>(cls, "apply", nb::arg("model"), nb::arg("messages"),
                            nb::arg("options").none() = nb::none(),
                            "Wrap a `complete()` invocation with custom behaviour.\n\n"
                            "Args:\n    model: The inner `CompletionModel` to forward to.\n"
                            "    messages: The list of `ChatMessage` objects from the request.\n"
                            "    options: Optional `CompletionOptions`.\n\n"
                            "Returns:\n    A `CompletionResponse`.");
}

// --- wrap of the retry and cache middleware
// -----------------------------------------------------------

nb::object retry_middleware_wrap(const PyRetryMiddleware& self,
                                 ObjectRef<PyCompletionModel> model) {
  // Decorates the engine model directly, with no stack involved.
  return create_completion_model_object(std::make_shared<middleware::RetryCompletionModel>(
      get_inner_completion_model(model.object), self.config));
}

// The config goes first and the model second here, the reverse of the order that
// `RetryCompletionModel` takes above.
nb::object cache_middleware_wrap(const PyCacheMiddleware& self,
                                 ObjectRef<PyCompletionModel> model) {
  return create_completion_model_object(std::make_shared<middleware::CachedCompletionModel>(
      self.config, get_inner_completion_model(model.object)));
}

namespace {
// Exists for the side effect of its initializer, which registers both classes under their Python
// names during static initialization.
const bool registered = register_additions({
    {"MiddlewareStack", &class_getter<PyMiddlewareStack>},
    {"Middleware", &class_getter<PyMiddleware>},
});
}  // namespace

}  // namespace vornex::py
