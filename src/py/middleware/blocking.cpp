// BlockingCompletionModel and BlockingEmbeddingModel: model calls for callers without an event
// loop, run on the blocking runtime with the interpreter lock released for the wait (Ctrl-C still
// stops them).
#include "middleware/blocking.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/interruptible.h"
#include "py/llm_glue.h"
#include "py/models/model.h"
#include "py/models/run_usage.h"

namespace vornex::py {

// Lets synchronous Python code call a completion or embedding model and wait for the answer. Each
// wrapper keeps the engine model taken from the Python object it was built from. A call asks that
// engine model for an awaitable and hands it to `block`, which drives it on the blocking runtime
// and turns the outcome into a Python response or a binding error. Ids, dimensions and reprs are
// read straight from the engine model without touching a runtime. The table at the end of the code
// makes both classes known by name.
struct PyBlockingCompletionModel {
  llm::CompletionModelPtr inner;
};
struct PyBlockingEmbeddingModel {
  llm::EmbeddingModelPtr inner;
};

template <>
struct PyClass<PyBlockingCompletionModel> {
  static constexpr const char* name = "BlockingCompletionModel";
  // CPython recognises a signature in a class docstring when the text opens with the class name
  // and a parenthesised argument list, followed by `\n--\n\n`. The opening therefore has to stay
  // in step with `name` and with the arguments bound in `declare`.
  static constexpr const char* doc =
      "BlockingCompletionModel(model)\n--\n\n"
      "Blocking sibling of [`CompletionModel`].\n\n"
      "Wraps any `CompletionModel` and drives `complete()` synchronously from non-async\n"
      "Python contexts (CLIs, REPLs, scripts, sync libraries). Streaming is not exposed: use\n"
      "the async API, or an `on_chunk` callback on the regular model, for partial chunks.\n"
      "Models that run Python code on an event loop (Python middleware layers, Python\n"
      "subclasses of `CompletionModel`) cannot be driven from here.";
  static void declare(nb::class_<PyBlockingCompletionModel>& cls);
};
template <>
struct PyClass<PyBlockingEmbeddingModel> {
  static constexpr const char* name = "BlockingEmbeddingModel";
  static constexpr const char* doc =
      "BlockingEmbeddingModel(model)\n--\n\nBlocking sibling of [`EmbeddingModel`].";
  static void declare(nb::class_<PyBlockingEmbeddingModel>& cls);
};

namespace {

/// Runs `op` on the blocking runtime with the interpreter lock released; Ctrl-C cancels it and
/// raises KeyboardInterrupt. Engine errors become binding errors.
template <typename R, typename T>
std::expected<R, BindingError> block(rt::awaitable<llm::Result<T>> op) {
  // Waiting on a runtime's own thread could stall the very tasks the operation needs.
  if (rt::Runtime::current() != nullptr)
    raise_py(PyExc_RuntimeError, middleware::kBlockingInsideRuntime);
  auto runtime = middleware::blocking_runtime();
  // `raise_py` has to leave the function here, because `**runtime` below dereferences the result
  // without another check.
  if (!runtime) raise_py(PyExc_RuntimeError, runtime.error());
  // A call made by a step's code (on a thread of its own, say) counts in the step's run.
  op = engine::with_usage_recorder(python_usage_recorder(), std::move(op));
  llm::Result<T> outcome = block_interruptibly(**runtime, std::move(op));
  // Engine failures travel back as values, whereas the two checks above raise directly.
  if (!outcome) return std::unexpected(binding_error_from_vornex_error(outcome.error()));
  // `R` is named by the caller and `T` is deduced from the awaitable, so a response type used here
  // must be brace-constructible from the engine's result.
  return R{std::move(*outcome)};
}

// Keeps the engine model only; the wrapper has no field for the Python object it came from.
PyBlockingCompletionModel make_completion(ObjectRef<PyCompletionModel> model) {
  return {get_inner_completion_model(model.object)};
}

std::expected<PyCompletionResponse, BindingError> complete(
    const PyBlockingCompletionModel& self, std::vector<PyChatMessage> messages,
    std::optional<PyCompletionOptions> options) {
  // Messages and options become one engine request before `block` is entered, so the wait works
  // from that request and not from the Python arguments.
  llm::CompletionRequest request = build_completion_request(messages, options);
  return block<PyCompletionResponse>(self.inner->complete(std::move(request)));
}

std::string completion_id(const PyBlockingCompletionModel& self) {
  return self.inner->model_id();
}
std::string completion_repr(const PyBlockingCompletionModel& self) {
  return "BlockingCompletionModel(model_id='" + self.inner->model_id() + "')";
}

PyBlockingEmbeddingModel make_embedding(ObjectRef<PyEmbeddingModel> model) {
  llm::EmbeddingModelPtr inner = inner_embedding_model(model.object);
  // An `EmbeddingModel` object can lack an engine model. Refusing it at construction is what lets
  // `embed`, `model_id`, `dimensions` and the repr dereference `inner` unchecked.
  if (!inner)
    raise_py(PyExc_ValueError,
             "BlockingEmbeddingModel: source EmbeddingModel has no inner provider");
  return {std::move(inner)};
}

std::expected<PyEmbeddingResponse, BindingError> embed(const PyBlockingEmbeddingModel& self,
                                                       std::vector<std::string> texts) {
  // The texts and the model live in this frame until the blocking call returns.
  return block<PyEmbeddingResponse>(self.inner->embed(texts));
}

std::string embedding_id(const PyBlockingEmbeddingModel& self) {
  return self.inner->model_id();
}
std::size_t embedding_dimensions(const PyBlockingEmbeddingModel& self) {
  return self.inner->dimensions();
}
// With id `e1` and 768 dimensions this gives `BlockingEmbeddingModel(model_id='e1',
// dimensions=768)`.
std::string embedding_repr(const PyBlockingEmbeddingModel& self) {
  return "BlockingEmbeddingModel(model_id='" + self.inner->model_id() +
         "', dimensions=" + std::to_string(self.inner->dimensions()) + ")";
}

}  // namespace

void PyClass<PyBlockingCompletionModel>::declare(nb::class_<PyBlockingCompletionModel>& cls) {
  bind::constructor<&make_completion>(cls, nb::arg("model"));
  // Omitting `options` and passing None both reach `complete` as an empty optional.
  bind::method<&complete>(cls, "complete", nb::arg("messages"),
                          nb::arg("options").none() = nb::none(),
                          "Synchronously perform a chat completion. Blocks the calling thread.");
  bind::getter<&completion_id>(cls, "model_id", "The model id reported by the wrapped provider.");
  bind::method<&completion_repr>(cls, "__repr__");
}

void PyClass<PyBlockingEmbeddingModel>::declare(nb::class_<PyBlockingEmbeddingModel>& cls) {
  bind::constructor<&make_embedding>(cls, nb::arg("model"));
  bind::method<&embed>(cls, "embed", nb::arg("texts"), "Synchronously embed a list of texts.");
  bind::getter<&embedding_id>(cls, "model_id",
                              "The model id reported by the wrapped embedding provider.");
  bind::getter<&embedding_dimensions>(cls, "dimensions", "Output dimensionality.");
  bind::method<&embedding_repr>(cls, "__repr__");
}

namespace {
// Nothing reads this constant; it exists so that its initialiser runs the registration during
// static initialisation.
const bool registered = register_additions({
    {"BlockingCompletionModel", &class_getter<PyBlockingCompletionModel>},
    {"BlockingEmbeddingModel", &class_getter<PyBlockingEmbeddingModel>},
});
}  // namespace

}  // namespace vornex::py
