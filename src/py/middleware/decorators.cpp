// RetryCompletionModel, RetryEmbeddingModel, FallbackModel and CachedCompletionModel: standalone
// decorator objects over the engine decorators, with the complete/stream surface of
// CompletionModel.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "middleware/cache.h"
#include "middleware/fallback.h"
#include "middleware/retry.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/llm/token_usage.h"
#include "py/middleware/cache_classes.h"
#include "py/models/model.h"

namespace vornex::py {

/// The engine decorator a completion decorator object holds.
struct CompletionDecorator {
  // Held through the base model type, which is what lets one set of templates serve the retry,
  // fallback and cache classes. Those templates dereference it without a check, so the `make_`
  // functions must fill it.
  llm::CompletionModelPtr model;
};
// These three add no fields. They are separate types so that each can have its own `PyClass`
// specialisation, and with it its own Python class, name and docstring.
struct PyRetryCompletionModel : CompletionDecorator {};
struct PyFallbackModel : CompletionDecorator {};
struct PyCachedCompletionModel : CompletionDecorator {};

// Stands apart from `CompletionDecorator` because it holds an embedding model, which offers
// `embed` and `dimensions` instead of completions.
struct PyRetryEmbeddingModel {
  llm::EmbeddingModelPtr model;
};

template <>
struct PyClass<PyRetryCompletionModel> {
  static constexpr const char* name = "RetryCompletionModel";
  // The figures in the last line are text only. The code takes its defaults from
  // `core::RetryConfig{}`, so a change to those has to be repeated here.
  static constexpr const char* doc =
      "RetryCompletionModel(model, config=None)\n--\n\n"
      "A `CompletionModel` decorator that retries transient failures with\n"
      "exponential backoff.\n\n"
      "Standalone equivalent of `CompletionModel.with_retry(config)`, with the same\n"
      "`complete()` / `stream()` surface. `config` defaults to\n"
      "`RetryConfig()` (3 retries, 1s initial, 30s max).";
  static void declare(nb::class_<PyRetryCompletionModel>& cls);
};
template <>
struct PyClass<PyFallbackModel> {
  static constexpr const char* name = "FallbackModel";
  static constexpr const char* doc =
      "FallbackModel(primary, fallback)\n--\n\n"
      "A `CompletionModel` that tries a primary provider and falls back to a\n"
      "secondary on retryable failures.\n\n"
      "Standalone equivalent of\n"
      "`CompletionModel.with_fallback([primary, fallback])` for the common\n"
      "two-provider case. For chains of three or more providers use\n"
      "`CompletionModel.with_fallback(...)`.\n\n"
      "Example::\n\n"
      "    model = FallbackModel(primary, backup)\n"
      "    response = await model.complete([ChatMessage.user(\"Hi\")])\n";
  static void declare(nb::class_<PyFallbackModel>& cls);
};
template <>
struct PyClass<PyCachedCompletionModel> {
  static constexpr const char* name = "CachedCompletionModel";
  static constexpr const char* doc =
      "CachedCompletionModel(model, config=None)\n--\n\n"
      "A `CompletionModel` decorator that caches non-streaming responses.\n\n"
      "Standalone equivalent of `CompletionModel.with_cache(config)`.\n"
      "Streaming requests are never cached and always pass through.\n\n"
      "Example::\n\n"
      "    model = CachedCompletionModel(base, CacheConfig(ttl_seconds=600))\n"
      "    response = await model.complete([ChatMessage.user(\"Hi\")])\n";
  static void declare(nb::class_<PyCachedCompletionModel>& cls);
};
template <>
struct PyClass<PyRetryEmbeddingModel> {
  static constexpr const char* name = "RetryEmbeddingModel";
  static constexpr const char* doc =
      "RetryEmbeddingModel(model, config=None)\n--\n\n"
      "An [`EmbeddingModel`] decorator that retries transient failures with\n"
      "exponential backoff.\n\n"
      "Mirrors the engine's retrying embedding decorator and gives the wrapped model\n"
      "rate-limit / timeout / 5xx retries with no extra plumbing.";
  static void declare(nb::class_<PyRetryEmbeddingModel>& cls);
};

namespace {

// None selects the engine's own defaults. A given config is copied out of its Python wrapper, so
// editing that object afterwards does not alter a decorator already built.
core::RetryConfig retry_or_default(const std::optional<PyRetryConfig>& config) {
  return config ? config->value : core::RetryConfig{};
}

PyRetryCompletionModel make_retry(ObjectRef<PyCompletionModel> model,
                                  std::optional<PyRetryConfig> config) {
  // The outer braces build the Python-facing struct and the inner ones its `CompletionDecorator`
  // base, which holds the pointer.
  return {{std::make_shared<middleware::RetryCompletionModel>(
      get_inner_completion_model(model.object), retry_or_default(config))}};
}
PyFallbackModel make_fallback(ObjectRef<PyCompletionModel> primary,
                              ObjectRef<PyCompletionModel> fallback) {
  // Position carries meaning: the class promises to try the primary first, so it must be the first
  // entry. Nothing here compares the two models, so the same one may be given twice.
  std::vector<llm::CompletionModelPtr> chain{get_inner_completion_model(primary.object),
                                             get_inner_completion_model(fallback.object)};
  return {{std::make_shared<middleware::FallbackModel>(std::move(chain))}};
}
PyCachedCompletionModel make_cached(ObjectRef<PyCompletionModel> model,
                                    std::optional<PyCacheConfig> config) {
  // The cache decorator takes its config before the model, the reverse of the retry decorator
  // above.
  return {{std::make_shared<middleware::CachedCompletionModel>(
      cache_config_or_default(config), get_inner_completion_model(model.object))}};
}

// The members every completion decorator shares; `T` is the decorator's class.
template <typename T>
std::string model_id(const T& self) {
  // Asks the decorator, not the model inside it, so which id is reported for a chain of models is
  // the engine decorator's choice.
  return self.model->model_id();
}
// An ordinary function that returns an awaitable, not a coroutine itself. The request is therefore
// built while Python makes the call, before anything is awaited.
template <typename T>
Awaitable<CompletionResult> complete(const T& self, std::vector<PyChatMessage> messages,
                                     std::optional<PyCompletionOptions> options) {
  return py_complete_with_model(self.model, build_completion_request(messages, options));
}
template <typename T>
nb::object stream(const T& self, std::vector<PyChatMessage> messages, nb::object on_chunk,
                  std::optional<PyCompletionOptions> options) {
  // `on_chunk` is handed on as it came, None included, so choosing between callback and no
  // callback is left to the shared streaming glue. Python gives `on_chunk` before `options`, while
  // the glue wants the finished request first.
  return py_stream_with_model(self.model, build_completion_request(messages, options),
                              std::move(on_chunk));
}
// Wraps the decorator itself and not the model beneath it, so the retry, fallback or cache layer
// stays in force for calls made through the returned `CompletionModel`.
template <typename T>
nb::object as_model(const T& self) {
  return create_completion_model_object(self.model);
}
template <typename T>
std::string repr(const T& self) {
  // The name comes from the class description, so one template prints
  // `FallbackModel(model_id='m1')` for one type and `RetryCompletionModel(model_id='m1')` for
  // another.
  return std::string(PyClass<T>::name) + "(model_id='" + self.model->model_id() + "')";
}

// Binds what the three completion decorators have in common. Constructors are left to each
// `declare`, since their arguments differ, and the docstrings are passed in because the same
// method promises something different on each class.
template <typename T>
void declare_decorator(nb::class_<T>& cls, const char* model_id_doc, const char* complete_doc,
                       const char* stream_doc, const char* as_model_doc) {
  bind::getter<&model_id<T>>(cls, "model_id", model_id_doc);
  bind::method<&complete<T>>(cls, "complete", nb::arg("messages"),
                             nb::arg("options").none() = nb::none(), complete_doc);
  bind::method<&stream<T>>(cls, "stream", nb::arg("messages"),
                           nb::arg("on_chunk").none() = nb::none(),
                           nb::arg("options").none() = nb::none(), stream_doc);
  bind::method<&as_model<T>>(cls, "as_model", as_model_doc);
  bind::method<&repr<T>>(cls, "__repr__");
}

// Shared by the fallback and cache classes; the retry class passes a longer text of its own.
constexpr const char* kAsModel = "Convert this decorator into a `CompletionModel`.";

PyRetryEmbeddingModel make_retry_embedding(ObjectRef<PyEmbeddingModel> model,
                                           std::optional<PyRetryConfig> config) {
  llm::EmbeddingModelPtr inner = inner_embedding_model(model.object);
  // The check has to come before the decorator is built. Afterwards `model` would point at a valid
  // decorator even if the model inside it were null, so testing `model` later would not reveal the
  // problem.
  if (!inner)
    raise_py(PyExc_ValueError, "RetryEmbeddingModel: source EmbeddingModel has no inner provider");
  return {std::make_shared<middleware::RetryEmbeddingModel>(std::move(inner),
                                                            retry_or_default(config))};
}
std::string embedding_id(const PyRetryEmbeddingModel& self) {
  return self.model->model_id();
}
std::size_t embedding_dimensions(const PyRetryEmbeddingModel& self) {
  return self.model->dimensions();
}
Awaitable<std::expected<PyEmbeddingResponse, BindingError>> embed(const PyRetryEmbeddingModel& self,
                                                                  std::vector<std::string> texts) {
  // The strings are moved into the glue call because the awaitable it returns can outlive this
  // frame, and with it the parameter.
  return py_embed_with_model(self.model, std::move(texts));
}
std::string embedding_repr(const PyRetryEmbeddingModel& self) {
  // With id `e1` and 768 dimensions the text is `RetryEmbeddingModel(model_id='e1',
  // dimensions=768)`. Both values come from the decorator at the time of the call.
  return "RetryEmbeddingModel(model_id='" + self.model->model_id() +
         "', dimensions=" + std::to_string(self.model->dimensions()) + ")";
}

}  // namespace

void PyClass<PyRetryCompletionModel>::declare(nb::class_<PyRetryCompletionModel>& cls) {
  bind::constructor<&make_retry>(cls, nb::arg("model"), nb::arg("config").none() = nb::none());
  declare_decorator(
      cls, "The model id reported by the underlying provider.",
      "Perform a chat completion, retrying transient failures.",
      "Stream a chat completion, retrying the initial connection on\ntransient failures.",
      "Convert this decorator into a `CompletionModel` so it can be passed\n"
      "to APIs that expect a `CompletionModel` (`run_agent`,\n"
      "`complete_batch`, further decorators, etc.).");
}

void PyClass<PyFallbackModel>::declare(nb::class_<PyFallbackModel>& cls) {
  // Both models are required: neither argument has a default or is marked as accepting None,
  // unlike `config` on the other decorators.
  bind::constructor<&make_fallback>(cls, nb::arg("primary"), nb::arg("fallback"));
  declare_decorator(cls, "The model id reported by the primary provider.",
                    "Perform a chat completion against the primary provider, falling\n"
                    "back to the secondary on retryable failures.",
                    "Stream a chat completion against the primary provider, falling\n"
                    "back to the secondary on retryable failures during the initial\nconnection.",
                    kAsModel);
}

void PyClass<PyCachedCompletionModel>::declare(nb::class_<PyCachedCompletionModel>& cls) {
  bind::constructor<&make_cached>(cls, nb::arg("model"), nb::arg("config").none() = nb::none());
  // There is no separate streaming route for this class here. `stream` calls the cache decorator
  // just as it calls the others, so passing streams through uncached is that decorator's job.
  declare_decorator(cls, "The model id reported by the underlying provider.",
                    "Perform a chat completion, served from cache when possible.",
                    "Stream a chat completion (always passes through; never cached).", kAsModel);
}

// Binds its members by hand, because `declare_decorator` expects a completion model behind `model`
// and this class has no `complete`, `stream` or `as_model`.
void PyClass<PyRetryEmbeddingModel>::declare(nb::class_<PyRetryEmbeddingModel>& cls) {
  bind::constructor<&make_retry_embedding>(cls, nb::arg("model"),
                                           nb::arg("config").none() = nb::none());
  bind::getter<&embedding_id>(cls, "model_id", "The model id reported by the underlying provider.");
  bind::getter<&embedding_dimensions>(cls, "dimensions", "Output dimensionality.");
  bind::method<&embed>(cls, "embed", nb::arg("texts"),
                       "Embed a list of texts with retries on transient failures.");
  bind::method<&embedding_repr>(cls, "__repr__");
}

namespace {
// The decorator structs are defined in this source and not in a header, so the table that names
// them has to sit here too. Its initialiser does the registering; the constant itself is not read.
const bool registered = register_additions({
    {"RetryCompletionModel", &class_getter<PyRetryCompletionModel>},
    {"RetryEmbeddingModel", &class_getter<PyRetryEmbeddingModel>},
    {"FallbackModel", &class_getter<PyFallbackModel>},
    {"CachedCompletionModel", &class_getter<PyCachedCompletionModel>},
});
}  // namespace

}  // namespace vornex::py
