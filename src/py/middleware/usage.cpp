// Usage records for Python: UsageEvent, the emitter classes, the engine emitter over a Python
// emitter, and the usage-recording decorator classes.
#include "py/middleware/usage.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "middleware/usage_recording.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/call.h"
#include "py/debug_form.h"
#include "py/gil.h"
#include "py/llm/class_util.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/pyerr.h"
#include "py/workflow/stream_events.h"
#include "runtime/log.h"

namespace vornex::py {

namespace {

// Turns engine usage records into Python objects and delivers them to emitters written in Python.
// `extract_usage_emitter` picks the engine emitter for a Python object: a native no-op, or a
// `PyHostUsageEmitter` that calls the object's `emit`. The recording classes put that emitter, a
// provider label and a run id into an engine decorator around a model and forward calls to it. For
// each record, the host emitter runs the Python call on the current event loop, or on a blocking
// thread if there is none, and errors raised by `emit` end as logged warnings.
constexpr std::string_view kLogTarget = "vornex::types::usage_recording";

// --- the engine emitter over a Python object
// ------------------------------------------------------------

/// Calls `object.emit(event)` (interpreter lock held); the method is looked up on every call, so
/// an override made on the instance counts.
nb::object call_emit(const PyRef& object, llm::UsageEvent event) {
  // The record is moved into a Python object of its own, so an emitter may keep it after `emit`
  // returns.
  nb::object py_event = new_class_object(PyUsageEvent{std::move(event)});
  return object.object().attr("emit")(py_event);
}

// Common outlet for emitter failures, whether from the call itself, from its coroutine or from the
// lack of a loop.
void warn_raised(const std::string& text) {
  VX_WARN(kLogTarget, "PyHostUsageEmitter: subclass emit() raised: {}", text);
}

/// Runs a coroutine that `emit` returned on a thread without a loop (no awaitable call started the
/// engine work), so that it is awaited all the same.
void run_without_loop(nb::handle awaitable) {
  nb::handle asyncio = asyncio_module();
  // A future, for one, belongs to an event loop, and this thread has none to drive it. Such an
  // awaitable is dropped with a warning.
  if (!nb::cast<bool>(asyncio.attr("iscoroutine")(awaitable))) {
    warn_raised(
        "TypeError: emit() returned an awaitable that is not a coroutine, with no event "
        "loop to await it on");
    return;
  }
  // Creates a loop for this one coroutine, runs it to the end and closes the loop again. An
  // exception from the coroutine leaves this function and is caught in `emit_on_blocking_thread`.
  asyncio.attr("run")(awaitable);
}

/// Hands each record to a Python `UsageEmitter`. Python runs on the event loop of the call that
/// produced the record (a runtime worker never takes the interpreter lock), or on a blocking-pool
/// thread when no awaitable call started the work. A coroutine that `emit` returns is awaited
/// there; whatever `emit` raises is logged as a warning and never reaches the model call.
class PyHostUsageEmitter final : public llm::UsageEmitter {
 public:
  explicit PyHostUsageEmitter(PyRef object) : object_(std::move(object)) {}

  std::string debug() const override { return "PyHostUsageEmitter"; }

  // Without waiting: a stream dropped before its end emits from its destructor.
  void emit(llm::UsageEvent event) override {
    // Looked up in the calling task, before any work is handed over; the posted callable then
    // carries the context along.
    LoopContextPtr loop = current_loop_context();
    if (!loop) {
      (void)rt::spawn_blocking([object = object_, event = std::move(event)]() mutable {
        emit_on_blocking_thread(object, std::move(event));
      });
      return;
    }
    (void)loop->dispatcher->post([object = object_, event = std::move(event), loop]() mutable {
      // Runs later on the event loop with nobody waiting for the result, so a Python exception has
      // to be dealt with here.
      try {
        nb::object result = call_emit(object, std::move(event));
        // A plain `def emit` has finished its work by now, and its return value is ignored.
        if (!is_awaitable(result)) return;
        // Schedules the coroutine and returns at once. The loop is named explicitly, so asyncio
        // does not have to find one by itself.
        nb::object task =
            asyncio_module().attr("ensure_future")(result, nb::arg("loop") = loop->loop.object());
        // Reads the outcome once the task has ended. Without this, an exception in the coroutine
        // would surface only through asyncio's own report of an exception that was never
        // retrieved.
        task.attr("add_done_callback")(nb::cpp_function([](nb::handle t) {
          // `exception()` raises on a cancelled task, so cancellation has to be ruled out first;
          // it is not logged.
          if (nb::cast<bool>(t.attr("cancelled")())) return;
          nb::object error = t.attr("exception")();
          if (!error.is_none()) warn_raised(exception_text(error));
        }));
      } catch (nb::python_error& e) {
        warn_raised(exception_text(e.value()));
      }
    });
  }

  // Waits until the Python side is done, a coroutine included; cancelling the wait cancels it.
  rt::awaitable<void> deliver(llm::UsageEvent event) override {
    LoopContextPtr loop = current_loop_context();
    if (!loop) {
      // Takes the same route as `emit` does without a loop, but joins the thread's work, so the
      // caller also waits for a coroutine run by `asyncio.run`.
      auto call = rt::spawn_blocking([object = object_, event = std::move(event)]() mutable {
        emit_on_blocking_thread(object, std::move(event));
      });
      (void)co_await call.join();
      co_return;
    }
    // Behind a shared pointer the event can be moved out although the lambda is not `mutable`, and
    // the lambda stays copyable. The first call of `start` empties the event, so it must not be
    // called twice.
    auto shared_event = std::make_shared<llm::UsageEvent>(std::move(event));
    auto start = [object = object_, shared_event, loop]() -> nb::object {
      nb::object result = call_emit(object, std::move(*shared_event));
      if (is_awaitable(result)) return result;
      // A plain `emit` is done already: a finished future stands in for it.
      nb::object done = loop->loop.object().attr("create_future")();
      // Resolved before anyone awaits it, so the wait below ends without further work and both
      // kinds of `emit` take the same path.
      done.attr("set_result")(nb::none());
      return done;
    };
    // The decoder ignores the result and reports success, so a value in `failure` means that the
    // Python side went wrong. It is logged, and `deliver` still completes normally.
    std::optional<LoopCallFailure> failure = co_await run_on_loop(
        loop, std::move(start),
        [](nb::handle) -> std::optional<LoopCallFailure> { return std::nullopt; });
    if (failure) warn_raised(failure->text);
  }

 private:
  // Shared end of both paths without a loop. It has to run on a blocking-pool thread, since it
  // takes the interpreter lock and may stay until a whole coroutine has finished.
  static void emit_on_blocking_thread(const PyRef& object, llm::UsageEvent event) {
    // Declared outside the `try`, so that the lock is still held while the result is released and
    // the caught exception is read.
    GilScope gil;
    try {
      nb::object result = call_emit(object, std::move(event));
      if (is_awaitable(result)) run_without_loop(result);
    } catch (nb::python_error& e) {
      warn_raised(exception_text(e.value()));
    }
  }

  // Copied into each callable that is handed over, so a queued call has its own reference and does
  // not need this emitter to be alive.
  PyRef object_;
};

// --- UsageEvent
// -----------------------------------------------------------------------------------------

constexpr std::uint8_t kCustomVariant = 8;

// Stores the values as given, without checking them against each other: `prompt_tokens=10,
// completion_tokens=5` with no total leaves `total_tokens` at 0.
PyUsageEvent make_event(std::string provider, std::string model, std::optional<PyModality> modality,
                        std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                        std::uint32_t total_tokens, std::uint32_t reasoning_tokens,
                        std::uint32_t cached_input_tokens, std::uint32_t audio_input_tokens,
                        std::uint32_t audio_output_tokens, std::uint32_t image_count,
                        double audio_seconds, double video_seconds, std::optional<double> cost_usd,
                        std::uint64_t latency_ms, std::optional<std::string> run_id) {
  llm::UsageEvent e;
  e.provider = std::move(provider);
  e.model = std::move(model);
  // Without a modality, the one that a new `llm::UsageEvent` starts with is kept.
  if (modality) {
    // The cast relies on `PyModality` and `llm::Modality::Kind` numbering their variants alike, so
    // a change to one has to be matched in the other.
    e.modality.kind = static_cast<llm::Modality::Kind>(modality->variant);
    // The label counts for the custom variant alone: one passed along with variant 2, for example,
    // is dropped.
    if (modality->variant == kCustomVariant) e.modality.label = modality->label;
  }
  e.prompt_tokens = prompt_tokens;
  e.completion_tokens = completion_tokens;
  e.total_tokens = total_tokens;
  e.reasoning_tokens = reasoning_tokens;
  e.cached_input_tokens = cached_input_tokens;
  e.audio_input_tokens = audio_input_tokens;
  e.audio_output_tokens = audio_output_tokens;
  e.image_count = image_count;
  e.audio_seconds = audio_seconds;
  e.video_seconds = video_seconds;
  e.cost_usd = cost_usd;
  e.latency_ms = latency_ms;
  // An event built without a run id gets a random one; text that does not parse raises
  // `ValueError` and no event is created.
  e.run_id = run_id_from_py(run_id, "invalid run_id: ");
  return PyUsageEvent{std::move(e)};
}

// Reverses the cast in `make_event`, with the same dependence on matching numbers.
PyModality event_modality(const PyUsageEvent& self) {
  return PyModality{static_cast<std::uint8_t>(self.value.modality.kind), self.value.modality.label};
}

// Writes optional values in `Some(...)` / `None` form, so a missing cost prints as
// `cost_usd=None`. A custom modality is followed by its quoted label in parentheses, and of the
// token counts only the total is shown.
std::string event_repr(const PyUsageEvent& self) {
  const llm::UsageEvent& e = self.value;
  std::string modality(e.modality.name());
  if (e.modality.kind == llm::Modality::Kind::Custom)
    modality += "(" + quoted_form(e.modality.label) + ")";
  std::string cost = e.cost_usd ? "Some(" + debug_f64(*e.cost_usd) + ")" : "None";
  return "UsageEvent(provider=" + e.provider + ", model=" + e.model + ", modality=" + modality +
         ", total_tokens=" + std::to_string(e.total_tokens) + ", cost_usd=" + cost + ")";
}

// One template serves the fields that need no conversion: `Member` is a pointer to member fixed at
// compile time. The `auto` return type yields a copy, so the getter exposes no reference into the
// event.
template <auto Member>
auto event_field(const PyUsageEvent& self) {
  return self.value.*Member;
}

// The id is handed out as text, which is why it cannot go through `event_field`.
std::string event_run_id(const PyUsageEvent& self) {
  return self.value.run_id.to_string();
}

// --- UsageEmitter and NoopUsageEmitter
// ----------------------------------------------------------------

PyUsageEmitter make_emitter() {
  return {};
}
PyNoopUsageEmitter make_noop() {
  return {};
}
// A subclass without an override can still be constructed and passed as an emitter. The mistake
// then shows as a warning for each record and does not fail the model call.
void emitter_emit(nb::object, nb::object) {
  raise_py(PyExc_NotImplementedError, "subclass must override emit()");
}
// Reached by direct calls from Python; engine records for this class go to the native no-op that
// `extract_usage_emitter` chooses.
void noop_emit(nb::object, nb::object) {}
std::string noop_repr(nb::object) {
  return "NoopUsageEmitter()";
}

// --- the usage-recording decorators
// ---------------------------------------------------------------------

struct PyUsageRecordingCompletionModel {
  // Holds the recording decorator, not the bare model, under the general interface, so `as_model`
  // can pass it on as it is.
  llm::CompletionModelPtr model;
};
struct PyUsageRecordingEmbeddingModel {
  llm::EmbeddingModelPtr model;
};

// Unwraps the Python arguments into engine types and builds the decorator from them. The run id is
// settled once, at construction, so a missing one is replaced by a single random id for this
// decorator and not by one per call.
PyUsageRecordingCompletionModel make_recording_completion(ObjectRef<PyCompletionModel> model,
                                                          nb::object emitter,
                                                          std::string provider_label,
                                                          std::optional<std::string> run_id) {
  llm::CompletionModelPtr inner = get_inner_completion_model(model.object);
  llm::UsageEmitterPtr sink = extract_usage_emitter(emitter);
  core::Uuid id = run_id_from_py(run_id, "invalid run_id UUID: ");
  return {std::make_shared<middleware::UsageRecordingCompletionModel>(
      std::move(inner), std::move(sink), std::move(provider_label), id)};
}

PyUsageRecordingEmbeddingModel make_recording_embedding(ObjectRef<PyEmbeddingModel> model,
                                                        nb::object emitter,
                                                        std::string provider_label,
                                                        std::optional<std::string> run_id) {
  llm::EmbeddingModelPtr inner = inner_embedding_model(model.object);
  // An `EmbeddingModel` may have no engine model behind it. That is reported here, before a null
  // pointer could reach the decorator.
  if (!inner)
    raise_py(PyExc_ValueError,
             "UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider");
  llm::UsageEmitterPtr sink = extract_usage_emitter(emitter);
  core::Uuid id = run_id_from_py(run_id, "invalid run_id UUID: ");
  return {std::make_shared<middleware::UsageRecordingEmbeddingModel>(
      std::move(inner), std::move(sink), std::move(provider_label), id)};
}

std::string recording_model_id(const PyUsageRecordingCompletionModel& self) {
  return self.model->model_id();
}
// Builds the engine request from the Python arguments and runs it on the decorator; going through
// `self.model` is what gets the usage recorded.
Awaitable<CompletionResult> recording_complete(const PyUsageRecordingCompletionModel& self,
                                               std::vector<PyChatMessage> messages,
                                               std::optional<PyCompletionOptions> options) {
  return py_complete_with_model(self.model, build_completion_request(messages, options));
}
// The new Python object shares this engine decorator, so calls made through either one use the
// same emitter and run id.
nb::object recording_as_model(const PyUsageRecordingCompletionModel& self) {
  return create_completion_model_object(self.model);
}
std::string recording_repr(const PyUsageRecordingCompletionModel& self) {
  return "UsageRecordingCompletionModel(model_id='" + self.model->model_id() + "')";
}

std::string recording_embedding_id(const PyUsageRecordingEmbeddingModel& self) {
  return self.model->model_id();
}
std::size_t recording_dimensions(const PyUsageRecordingEmbeddingModel& self) {
  return self.model->dimensions();
}
// `texts` is a converted copy of the Python list, so changing the list after the call does not
// affect the request.
Awaitable<std::expected<PyEmbeddingResponse, BindingError>> recording_embed(
    const PyUsageRecordingEmbeddingModel& self, std::vector<std::string> texts) {
  return py_embed_with_model(self.model, std::move(texts));
}
std::string recording_embedding_repr(const PyUsageRecordingEmbeddingModel& self) {
  return "UsageRecordingEmbeddingModel(model_id='" + self.model->model_id() +
         "', dimensions=" + std::to_string(self.model->dimensions()) + ")";
}

}  // namespace

// Placed outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses the primary template. The struct it describes stays local to this source file.
template <>
struct PyClass<PyUsageRecordingCompletionModel> {
  static constexpr const char* name = "UsageRecordingCompletionModel";
  static constexpr const char* doc =
      "UsageRecordingCompletionModel(model, emitter, provider_label, run_id=None)\n--\n\n"
      "A `CompletionModel` decorator that emits a `UsageEvent` after each\n"
      "successful `complete` / `stream` call.\n\n"
      "Example::\n\n"
      "    model = UsageRecordingCompletionModel(\n"
      "        CompletionModel.openai(), NoopUsageEmitter(), \"openai\")\n";
  static void declare(nb::class_<PyUsageRecordingCompletionModel>& cls) {
    bind::constructor<&make_recording_completion>(cls, nb::arg("model"), nb::arg("emitter"),
                                                  nb::arg("provider_label"),
                                                  nb::arg("run_id").none() = nb::none());
    bind::method<&recording_complete>(
        cls, "complete", nb::arg("messages"), nb::arg("options").none() = nb::none(),
        "Perform a chat completion, emitting a `UsageEvent` on success.");
    bind::method<&recording_as_model>(
        cls, "as_model",
        "Convert this decorator into a `CompletionModel` so it can be passed to\n"
        "APIs that expect a `CompletionModel`.");
    bind::getter<&recording_model_id>(cls, "model_id",
                                      "The model id reported by the underlying provider.");
    bind::method<&recording_repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyUsageRecordingEmbeddingModel> {
  static constexpr const char* name = "UsageRecordingEmbeddingModel";
  static constexpr const char* doc =
      "UsageRecordingEmbeddingModel(model, emitter, provider_label, run_id=None)\n--\n\n"
      "An `EmbeddingModel` decorator that emits a `UsageEvent` after each\n"
      "successful `embed` call.\n\n"
      "Example::\n\n"
      "    model = UsageRecordingEmbeddingModel(\n"
      "        EmbeddingModel.openai(), NoopUsageEmitter(), \"openai\")\n";
  static void declare(nb::class_<PyUsageRecordingEmbeddingModel>& cls) {
    bind::constructor<&make_recording_embedding>(cls, nb::arg("model"), nb::arg("emitter"),
                                                 nb::arg("provider_label"),
                                                 nb::arg("run_id").none() = nb::none());
    bind::method<&recording_embed>(cls, "embed", nb::arg("texts"),
                                   "Embed a list of texts, emitting a `UsageEvent` on success.");
    bind::getter<&recording_embedding_id>(cls, "model_id",
                                          "The model id reported by the underlying provider.");
    bind::getter<&recording_dimensions>(cls, "dimensions", "Output dimensionality.");
    bind::method<&recording_embedding_repr>(cls, "__repr__");
  }
};

// Tests for `NoopUsageEmitter` first because it derives from `UsageEmitter`: in the other order it
// would match the base, and each discarded record would still cost a call into Python. Unlike
// `MiddlewareStack.layer`, this does not accept an unrelated object that merely has the right
// method; it raises `TypeError`.
llm::UsageEmitterPtr extract_usage_emitter(nb::handle emitter) {
  PyObject* noop = lazy_type_object<PyNoopUsageEmitter>();
  PyObject* base = lazy_type_object<PyUsageEmitter>();
  if (noop == nullptr || base == nullptr) throw nb::python_error();
  if (PyObject_TypeCheck(emitter.ptr(), reinterpret_cast<PyTypeObject*>(noop)))
    return std::make_shared<llm::NoopUsageEmitter>();
  if (PyObject_TypeCheck(emitter.ptr(), reinterpret_cast<PyTypeObject*>(base)))
    return std::make_shared<PyHostUsageEmitter>(PyRef(nb::borrow(emitter)));
  raise_py(PyExc_TypeError, "expected NoopUsageEmitter or UsageEmitter subclass");
}

// Gives a random id when none is passed. The caller's `prefix` opens the error message, so events
// report `invalid run_id: ` and the decorators `invalid run_id UUID: `, each followed by the
// parser's text.
core::Uuid run_id_from_py(const std::optional<std::string>& text, const char* prefix) {
  if (!text) return core::Uuid::random();
  serde::Result<core::Uuid> parsed = core::Uuid::parse(*text);
  if (!parsed) raise_py(PyExc_ValueError, prefix + parsed.error().text());
  return *parsed;
}

void PyClass<PyUsageEvent>::declare(nb::class_<PyUsageEvent>& cls) {
  // The `nb::arg` entries are matched to the parameters of `make_event` by position, so both lists
  // must keep the same order; two swapped token counts would still compile and fill the wrong
  // fields. `nb::kw_only()` stands for no parameter and makes Python callers name each argument.
  bind::constructor<&make_event>(
      cls, nb::kw_only(), nb::arg("provider"), nb::arg("model"),
      nb::arg("modality").none() = nb::none(), nb::arg("prompt_tokens") = 0,
      nb::arg("completion_tokens") = 0, nb::arg("total_tokens") = 0,
      nb::arg("reasoning_tokens") = 0, nb::arg("cached_input_tokens") = 0,
      nb::arg("audio_input_tokens") = 0, nb::arg("audio_output_tokens") = 0,
      nb::arg("image_count") = 0, nb::arg("audio_seconds") = 0.0, nb::arg("video_seconds") = 0.0,
      nb::arg("cost_usd").none() = nb::none(), nb::arg("latency_ms") = 0,
      nb::arg("run_id").none() = nb::none());
  using E = llm::UsageEvent;
  // Getters without setters: Python can read these attributes but not assign to them.
  bind::getter<&event_field<&E::provider>>(cls, "provider");
  bind::getter<&event_field<&E::model>>(cls, "model");
  bind::getter<&event_modality>(cls, "modality");
  bind::getter<&event_field<&E::prompt_tokens>>(cls, "prompt_tokens");
  bind::getter<&event_field<&E::completion_tokens>>(cls, "completion_tokens");
  bind::getter<&event_field<&E::total_tokens>>(cls, "total_tokens");
  bind::getter<&event_field<&E::reasoning_tokens>>(cls, "reasoning_tokens");
  bind::getter<&event_field<&E::cached_input_tokens>>(cls, "cached_input_tokens");
  bind::getter<&event_field<&E::audio_input_tokens>>(cls, "audio_input_tokens");
  bind::getter<&event_field<&E::audio_output_tokens>>(cls, "audio_output_tokens");
  bind::getter<&event_field<&E::image_count>>(cls, "image_count");
  bind::getter<&event_field<&E::audio_seconds>>(cls, "audio_seconds");
  bind::getter<&event_field<&E::video_seconds>>(cls, "video_seconds");
  bind::getter<&event_field<&E::cost_usd>>(cls, "cost_usd");
  bind::getter<&event_field<&E::latency_ms>>(cls, "latency_ms");
  bind::getter<&event_run_id>(cls, "run_id", "The run identifier as an RFC-4122 UUID string.");
  bind::method<&event_repr>(cls, "__repr__");
}

void PyClass<PyUsageEmitter>::declare(nb::class_<PyUsageEmitter>& cls) {
  bind::constructor<&make_emitter>(cls);
  // `call_emit` passes the event by position, so an override is free to choose another parameter
  // name.
  bind::method<&emitter_emit>(cls, "emit", nb::arg("_event"),
                              "Sink a single `UsageEvent`. Subclasses override this method.");
}

// Naming `PyUsageEmitter` as the base makes instances pass `isinstance(x, UsageEmitter)` in
// Python.
void PyClass<PyNoopUsageEmitter>::declare(nb::class_<PyNoopUsageEmitter, PyUsageEmitter>& cls) {
  bind::constructor<&make_noop>(cls);
  bind::method<&noop_emit>(cls, "emit", nb::arg("_event"), "No-op emit; the event is discarded.");
  bind::method<&noop_repr>(cls, "__repr__");
}

namespace {
// Registers getters and not type objects, so the entries can be added during static initialization
// without a Python type having been created.
const bool registered = register_additions({
    {"UsageEvent", &class_getter<PyUsageEvent>},
    {"UsageEmitter", &class_getter<PyUsageEmitter>},
    {"NoopUsageEmitter", &class_getter<PyNoopUsageEmitter>},
    {"UsageRecordingCompletionModel", &class_getter<PyUsageRecordingCompletionModel>},
    {"UsageRecordingEmbeddingModel", &class_getter<PyUsageRecordingEmbeddingModel>},
});
}  // namespace

}  // namespace vornex::py
