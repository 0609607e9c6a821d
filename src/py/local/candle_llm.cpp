// The tensor-runtime text-generation provider from Python: CandleLlmOptions, CandleLlmProvider
// and CandleInferenceResult.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "local/tensor/llm.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"
#include "py/llm/message.h"
#include "py/llm/response.h"
#include "py/models/model.h"
#include "py/models/options.h"
#include "py/pyerr.h"

namespace vornex::py {

// Exposes a local text-generation engine to Python as an options class, a provider class and a
// plain result record. Options gathered from keyword arguments are passed to the engine's create
// function, and the provider then holds the engine through a shared pointer. Each asynchronous
// method passes a copy of that pointer to a coroutine, so the engine outlives the Python object
// while work is pending. Engine failures travel back as pending errors of the CandleLlmError kind.
// The PyClass specializations describe each class to the binding layer, and the table at the end
// publishes them by name.
struct PyCandleLlmOptions : Borrowable {
  local::CandleLlmOptions value;
};

// Copying this wrapper shares the engine instead of duplicating it, so a load through one copy is
// seen by the others.
struct PyCandleLlmProvider {
  std::shared_ptr<local::CandleLlmProvider> provider;  // one engine for generation and lifecycle
};

// Holds its own copies of plain values and has no link to a provider, so it stays valid after the
// model is unloaded.
struct PyCandleInferenceResult {
  std::string content;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double total_time_secs = 0;
};

namespace {

using OptStr = std::optional<std::string>;
using Options = local::CandleLlmOptions;

// The brace list below follows the field order of the options struct, not the parameter order:
// context_length comes first there but fifth here. Four neighbouring values share the type
// optional string, so swapping two of them would still compile and silently mix up the settings.
PyCandleLlmOptions make_options(OptStr model_id, OptStr device, OptStr quantization,
                                OptStr revision, std::optional<std::uint64_t> context_length,
                                std::optional<FsPathArg> cache_dir) {
  PyCandleLlmOptions o;
  o.value = {context_length,          std::move(model_id), std::move(device),
             std::move(quantization), std::move(revision), path_string(cache_dir)};
  return o;
}
// One getter serves the four optional string fields; the member pointer is a template argument, so
// each instantiation is a separate plain function that can be bound by address. It returns a copy,
// so Python never holds a reference into the struct.
template <OptStr Options::*Field>
OptStr get(const PyCandleLlmOptions& self) {
  return self.value.*Field;
}
// Passing None stores an empty optional, which clears the setting instead of keeping the earlier
// value.
template <OptStr Options::*Field>
void set(PyCandleLlmOptions& self, OptStr v) {
  self.value.*Field = std::move(v);
}
// The cache directory has its own accessor pair because it crosses the Python boundary as a path
// type, while the struct keeps what path_string produces.
std::optional<FsPathText> get_cache_dir(const PyCandleLlmOptions& self) {
  return path_text(self.value.cache_dir);
}
void set_cache_dir(PyCandleLlmOptions& self, std::optional<FsPathArg> v) {
  self.value.cache_dir = path_string(v);
}
std::optional<std::uint64_t> get_context(const PyCandleLlmOptions& self) {
  return self.value.context_length;
}
void set_context(PyCandleLlmOptions& self, std::optional<std::uint64_t> v) {
  self.value.context_length = v;
}
// Shows just the model and device; the other four settings are left out, so two different option
// sets can print alike.
std::string options_repr(const PyCandleLlmOptions& self) {
  return "CandleLlmOptions(model_id=" + debug_optional(self.value.model_id, quoted_form) +
         ", device=" + debug_optional(self.value.device, quoted_form) + ")";
}

// The options arrive by value, so changing the Python options object afterwards does not
// reconfigure a provider that already exists. With None, a default-constructed options struct is
// used.
PyCandleLlmProvider make_provider(std::optional<PyCandleLlmOptions> options) {
  auto p = local::CandleLlmProvider::create(options ? options->value : Options{});
  // The next line dereferences p, so this path has to leave the function through raise().
  if (!p) feature_error_to_py_err(Exc::CandleLlmError, p.error().display()).raise();
  return PyCandleLlmProvider{std::move(*p)};
}

// Converts an engine error without raising it, so coroutines can return it as a value and leave
// the raising to the awaitable's consumer.
PendingError llm_failure(const llm::VornexError& e) {
  return feature_error_to_py_err(Exc::CandleLlmError, e.message());
}

// Both parameters are taken by value and so live in the coroutine frame. Taking the provider by
// reference would leave it dangling if the Python object were collected while the completion is
// suspended.
rt::awaitable<std::expected<PyCompletionResponse, PendingError>> complete_work(
    llm::CompletionModelPtr p, llm::CompletionRequest request) {
  auto op = p->complete(std::move(request));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(llm_failure(r.error()));
  co_return PyCompletionResponse{std::move(*r)};
}
// The request is built here, before the coroutine is created, so the Python-side messages and
// options are converted during the call itself and the coroutine works on native data alone.
Awaitable<std::expected<PyCompletionResponse, PendingError>> complete(
    const PyCandleLlmProvider& self, std::vector<PyChatMessage> messages,
    std::optional<PyCompletionOptions> options) {
  return {complete_work(self.provider, build_completion_request(messages, options))};
}

// Uses the same request builder as complete, but hands the callback and the exception kind to the
// shared streaming helper, so failures there can carry this provider's error type.
nb::object stream(const PyCandleLlmProvider& self, std::vector<PyChatMessage> messages,
                  nb::object on_chunk, std::optional<PyCompletionOptions> options) {
  return py_stream_to_callback_as(self.provider, build_completion_request(messages, options),
                                  std::move(on_chunk), Exc::CandleLlmError);
}

// Success carries no value, so an empty expected is returned; a failure goes through llm_failure
// just as in complete_work.
rt::awaitable<std::expected<void, PendingError>> load_work(
    std::shared_ptr<local::CandleLlmProvider> p) {
  auto op = p->load();
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(llm_failure(r.error()));
  co_return std::expected<void, PendingError>{};
}
Awaitable<std::expected<void, PendingError>> load(const PyCandleLlmProvider& self) {
  return {load_work(self.provider)};
}

// The awaitable's type is plain void, so the engine's outcome is awaited for its completion and
// then dropped.
rt::awaitable<void> unload_work(std::shared_ptr<local::CandleLlmProvider> p) {
  auto op = p->unload();
  auto r = co_await std::move(op);
  (void)r;
}
Awaitable<void> unload(const PyCandleLlmProvider& self) {
  return {unload_work(self.provider)};
}

// Asking for the state is itself asynchronous, and the answer is a snapshot: a load or unload
// running alongside can change it before the caller acts on it.
rt::awaitable<bool> is_loaded_work(std::shared_ptr<local::CandleLlmProvider> p) {
  auto op = p->is_loaded();
  const bool loaded = co_await std::move(op);
  co_return loaded;
}
Awaitable<bool> is_loaded(const PyCandleLlmProvider& self) {
  return {is_loaded_work(self.provider)};
}

std::string provider_model_id(const PyCandleLlmProvider& self) {
  return self.provider->model_id();
}
std::string provider_repr(const PyCandleLlmProvider& self) {
  return "CandleLlmProvider(model_id='" + self.provider->model_id() + "')";
}

// Fills the struct by position, so the parameter order must match its field order; the two token
// counts share a type and could be swapped unnoticed.
PyCandleInferenceResult make_result(std::string content, std::uint64_t prompt_tokens,
                                    std::uint64_t completion_tokens, double total_time_secs) {
  return {std::move(content), prompt_tokens, completion_tokens, total_time_secs};
}
std::string result_content(const PyCandleInferenceResult& r) {
  return r.content;
}
std::uint64_t result_prompt(const PyCandleInferenceResult& r) {
  return r.prompt_tokens;
}
std::uint64_t result_completion(const PyCandleInferenceResult& r) {
  return r.completion_tokens;
}
double result_time(const PyCandleInferenceResult& r) {
  return r.total_time_secs;
}
// Leaves out the generated text, which may be long. With 12 prompt and 34 completion tokens the
// text starts with CandleInferenceResult(prompt_tokens=12, completion_tokens=34.
std::string result_repr(const PyCandleInferenceResult& r) {
  return "CandleInferenceResult(prompt_tokens=" + std::to_string(r.prompt_tokens) +
         ", completion_tokens=" + std::to_string(r.completion_tokens) +
         ", total_time_secs=" + plain_f64(r.total_time_secs) + ")";
}

}  // namespace

template <>
struct PyClass<PyCandleLlmOptions> {
  static constexpr const char* name = "CandleLlmOptions";
  // The signature line followed by the two dashes is CPython's convention for a text signature,
  // which introspection tools read, so it must be kept in step with the constructor arguments
  // below.
  static constexpr const char* doc =
      "CandleLlmOptions(*, model_id=None, device=None, quantization=None, revision=None, "
      "context_length=None, "
      "cache_dir=None)\n--\n\n"
      "Options of the local tensor-runtime LLM backend (a quantised GGUF model from the model "
      "hub).\n\n"
      "Example::\n\n"
      "    from vornex import CandleLlmOptions, CandleLlmProvider\n"
      "    options = CandleLlmOptions(model_id=\"meta-llama/Llama-3.2-1B\")\n"
      "    provider = CandleLlmProvider(options=options)\n";
  static void declare(nb::class_<PyCandleLlmOptions>& cls) {
    // Every argument is keyword-only and accepts None, so leaving one out and passing None both
    // reach make_options as an empty optional. The names here must stay in the order of its
    // parameters.
    bind::constructor<&make_options>(
        cls, nb::kw_only(), nb::arg("model_id").none() = nb::none(),
        nb::arg("device").none() = nb::none(), nb::arg("quantization").none() = nb::none(),
        nb::arg("revision").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
        nb::arg("cache_dir").none() = nb::none());
    bind::property<&get<&Options::model_id>, &set<&Options::model_id>>(cls, "model_id");
    bind::property<&get<&Options::device>, &set<&Options::device>>(cls, "device");
    bind::property<&get<&Options::quantization>, &set<&Options::quantization>>(cls, "quantization");
    bind::property<&get<&Options::revision>, &set<&Options::revision>>(cls, "revision");
    bind::property<&get_cache_dir, &set_cache_dir>(cls, "cache_dir");
    bind::property<&get_context, &set_context>(cls, "context_length");
    bind::method<&options_repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyCandleLlmProvider> {
  static constexpr const char* name = "CandleLlmProvider";
  static constexpr const char* doc =
      "CandleLlmProvider(*, options=None)\n--\n\n"
      "A local text-generation provider on the tensor runtime; the model loads on first use.";
  static void declare(nb::class_<PyCandleLlmProvider>& cls) {
    bind::constructor<&make_provider>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
    bind::method<&complete>(cls, "complete", nb::arg("messages"),
                            nb::arg("options").none() = nb::none(),
                            "Perform a chat completion.\n\n"
                            "Args:\n    messages: A list of ChatMessage objects.\n"
                            "    options: Optional CompletionOptions for sampling parameters.\n\n"
                            "Returns:\n    A CompletionResponse.");
    bind::method<&stream>(cls, "stream", nb::arg("messages"), nb::arg("on_chunk"),
                          nb::arg("options").none() = nb::none(),
                          "Stream a chat completion, calling a callback for each chunk.");
    bind::method<&load>(cls, "load", "Load the model weights into memory / VRAM. Idempotent.");
    bind::method<&unload>(cls, "unload", "Drop the loaded model and free its memory / VRAM.");
    bind::method<&is_loaded>(cls, "is_loaded", "Whether the model is currently loaded.");
    bind::getter<&provider_model_id>(cls, "model_id", "Get the model identifier.");
    bind::method<&provider_repr>(cls, "__repr__");
  }
};

template <>
struct PyClass<PyCandleInferenceResult> {
  static constexpr const char* name = "CandleInferenceResult";
  static constexpr const char* doc =
      "CandleInferenceResult(*, content, prompt_tokens, completion_tokens, total_time_secs)\n--\n\n"
      "The result of a non-streaming call of the lower-level inference interface, for callers "
      "that\n"
      "hold one and read its tokens and timing.";
  static void declare(nb::class_<PyCandleInferenceResult>& cls) {
    // There are no defaults here, so a caller building a result by hand has to give all four
    // values by keyword.
    bind::constructor<&make_result>(cls, nb::kw_only(), nb::arg("content"),
                                    nb::arg("prompt_tokens"), nb::arg("completion_tokens"),
                                    nb::arg("total_time_secs"));
    bind::getter<&result_content>(cls, "content", "The generated text content.");
    bind::getter<&result_prompt>(cls, "prompt_tokens", "Number of prompt tokens consumed.");
    bind::getter<&result_completion>(cls, "completion_tokens",
                                     "Number of completion tokens generated.");
    bind::getter<&result_time>(cls, "total_time_secs",
                               "Wall-clock time for the inference in seconds.");
    bind::method<&result_repr>(cls, "__repr__");
  }
};

namespace {
// The variable exists for the side effect of its initializer, which adds the three classes to the
// additions table during static initialization.
const bool registered = register_additions({
    {"CandleLlmOptions", &class_getter<PyCandleLlmOptions>},
    {"CandleLlmProvider", &class_getter<PyCandleLlmProvider>},
    {"CandleInferenceResult", &class_getter<PyCandleInferenceResult>},
});
}  // namespace

}  // namespace vornex::py
