// The rez provider's Python classes: the options, the endpoint family and `RezProvider` with its
// job-control, media, completion and streaming methods.
#include "py/providers/rez.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <utility>

#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/compute/job.h"
#include "py/compute/media_types.h"
#include "py/debug_form.h"
#include "py/engine_call.h"
#include "py/http/http_client.h"
#include "py/llm/class_util.h"
#include "py/llm/token_usage.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/models/options.h"
#include "py/providers/class_complete.h"

namespace vornex::py {

// Exposes the rez engine provider to Python. Options arrive as a `PyRezOptions`, whose engine
// struct is copied out to create a provider held by shared pointer. Media and compute calls go
// through the `operation` template, which unwraps the request and returns an awaitable, while
// `status` and `cancel` use small coroutines and chat, streaming and embedding calls use shared
// model helpers. The `declare` functions attach these free functions to the nanobind classes, and
// the static initialiser at the end registers the classes under their Python names.
providers::rez::RezOptions engine_rez_options(const std::optional<PyRezOptions>& options) {
  return options ? options->value : providers::rez::RezOptions{};
}

namespace {

using providers::rez::RezProvider;
using OptStr = std::optional<std::string>;
using llm::VornexError;

// --- RezOptions
// -------------------------------------------------------------------------------------

namespace options_ {
using O = PyRezOptions;
// Builds the options behind the Python constructor. The text arguments are taken by value and
// moved in, and an argument given as None stays an empty optional in the engine struct.
O make(OptStr api_key, OptStr model, OptStr base_url, std::optional<PyRezLlmEndpointKind> endpoint,
       bool enterprise, bool auto_route_modality) {
  O o;
  o.value.api_key = std::move(api_key);
  o.value.model = std::move(model);
  o.value.base_url = std::move(base_url);
  // The cast goes by number, so the Python enum and the engine's `LlmEndpointKind` must keep the
  // same numbering. None skips the assignment and leaves whatever default `RezOptions` itself
  // sets.
  if (endpoint) o.value.endpoint = static_cast<providers::rez::LlmEndpointKind>(endpoint->value);
  o.value.enterprise = enterprise;
  o.value.auto_route_modality = auto_route_modality;
  return o;
}
// The field is a pointer to member given as a template argument, so one body serves `api_key`,
// `model` and `base_url`, and each instantiation is a plain function that can be bound as a
// getter. It returns a copy, so changing the Python string later can't alter the options.
template <OptStr providers::rez::RezOptions::*Field>
OptStr get_text(const O& self) {
  return self.value.*Field;
}
// Assigning None from Python clears the field, since the empty optional is stored as it is. A
// provider already created keeps its own options, because `engine_rez_options` returned a copy.
template <OptStr providers::rez::RezOptions::*Field>
void set_text(O& self, OptStr value) {
  self.value.*Field = std::move(value);
}
// Works as `get_text` does, for the two boolean fields; these are plain bools, so there is no
// unset state to report.
template <bool providers::rez::RezOptions::*Field>
bool get_flag(const O& self) {
  return self.value.*Field;
}
template <bool providers::rez::RezOptions::*Field>
void set_flag(O& self, bool value) {
  self.value.*Field = value;
}
// Prints the model and the enterprise flag only. The API key is not in the text, so printing or
// logging the options object doesn't reveal it; keep it out when adding fields.
std::string repr(const O& self) {
  return "RezOptions(model=" + debug_optional(self.value.model, quoted_form) +
         ", enterprise=" + (self.value.enterprise ? "true" : "false") + ")";
}
}  // namespace options_

// --- RezProvider
// ------------------------------------------------------------------------------------

using P = PyRezProvider;

// Creation can fail, and the failure has to reach Python as an exception because a constructor has
// no result to carry it.
P make_provider(std::optional<PyRezOptions> options) {
  auto built = RezProvider::create(engine_rez_options(options));
  // `raise()` must not return: the next statement dereferences `built`, which holds no provider on
  // this path.
  if (!built) llm_error_to_py_err(built.error()).raise();
  return P{std::move(*built)};
}

std::string repr(const P& self) {
  return "RezProvider(model_id='" + self.inner->model_id() + "')";
}
std::string model_id(const P& self) {
  return self.inner->model_id();
}
nb::object http_client(const P& self) {
  return make_http_client_handle(self.inner->http_client());
}
// Wraps the provider that the engine call returns in a new Python object. `self.inner` is not
// reassigned, so Python code has to use the returned object to get the new retry settings.
nb::object with_retry_config(const P& self, PyRetryConfig config) {
  return new_class_object(P{self.inner->with_retry_config(config.value)});
}

/// One engine operation of the provider as a Python method of one request.
template <auto Op, class Py, class PyRequest>
Awaitable<std::expected<Py, VornexError>> operation(const P& self, PyRequest request) {
  // Passes the shared pointer rather than a reference to `self`, so the call doesn't depend on the
  // Python wrapper staying alive. The request is a by-value parameter, which is why its engine
  // part can be moved out.
  return {engine_call<Op, Py>(self.inner, std::move(request.value))};
}

/// The named upscale models apply only to a request that names none.
template <const char* Model>
Awaitable<std::expected<PyImageResult, VornexError>> upscale_with(const P& self,
                                                                  PyUpscaleRequest request) {
  // `request` is this function's own copy, so filling in the model leaves the caller's Python
  // object as it was. For example, a request without a model sent through `upscale_image_clarity`
  // goes out with "rez-ai/clarity-upscaler", and the same Python request can then be sent through
  // `upscale_image_aura` and get that model instead.
  if (!request.value.model) request.value.model = Model;
  return operation<&RezProvider::upscale_image, PyImageResult>(self, std::move(request));
}
// These are named arrays because `upscale_with` takes a `const char*` template argument, and C++
// doesn't accept a string literal there; an array with static storage has an address that can be
// used.
constexpr char kAura[] = "rez-ai/aura-sr";
constexpr char kClarity[] = "rez-ai/clarity-upscaler";
constexpr char kCreative[] = "rez-ai/creative-upscaler";

// --- jobs
// -----------------------------------------------------------------------------------------

PyRezEmbeddingModel embedding_model(const P& self, OptStr model,
                                    std::optional<std::uint64_t> dimensions) {
  // Derives a model from the provider first, to have defaults to fall back on. Each omitted
  // argument falls back by itself: `embedding_model(dimensions=256)` keeps the derived model id
  // with 256 dimensions, and naming only a model keeps the derived dimension count. A model with
  // another vector size therefore needs both arguments.
  auto derived = providers::rez::RezEmbeddingModel::derive(*self.inner);
  return {
      derived->with(model.value_or(derived->model_id()),
                    dimensions ? static_cast<std::size_t>(*dimensions) : derived->dimensions())};
}

namespace embedding {
using E = PyRezEmbeddingModel;
std::string model_id(const E& self) {
  return self.inner->model_id();
}
std::uint64_t dimensions(const E& self) {
  return self.inner->dimensions();
}
Awaitable<std::expected<PyEmbeddingResponse, BindingError>> embed(const E& self,
                                                                  std::vector<std::string> texts) {
  // Hands over the shared pointer and moves the texts, so the pending call owns what it needs and
  // doesn't refer back to `self`.
  return py_embed_with_model(self.inner, std::move(texts));
}
// As with the provider, the result is a new Python object and the model behind `self` is not
// replaced.
nb::object with_retry_config(const E& self, PyRetryConfig config) {
  return new_class_object(E{self.inner->with_retry_config(config.value)});
}
nb::object http_client(const E& self) {
  return make_http_client_handle(self.inner->http_client());
}
std::string repr(const E& self) {
  return "RezEmbeddingModel(model_id='" + self.inner->model_id() +
         "', dimensions=" + std::to_string(self.inner->dimensions()) + ")";
}
}  // namespace embedding

Awaitable<std::expected<std::string, VornexError>> status(const P& self, PyJobHandle job) {
  // The lambda captures nothing and takes the provider and the job as parameters. A coroutine
  // copies its parameters into its frame, but captures stay in the lambda object, which is
  // destroyed when `status` returns; a capture would dangle once the coroutine resumes.
  auto work = [](std::shared_ptr<RezProvider> provider,
                 llm::JobHandle job) -> rt::awaitable<std::expected<std::string, VornexError>> {
    llm::Result<llm::JobStatus> s = co_await provider->status(std::move(job));
    if (!s) co_return std::unexpected(std::move(s.error()));
    // Only the name of the state goes back to Python, copied into an owned string because `s` ends
    // with the coroutine frame. Other details that the engine's status may carry are not passed on
    // here.
    co_return std::string(s->kind_name());
  };
  return {work(self.inner, std::move(job.value))};
}
Awaitable<llm::Result<void>> cancel(const P& self, PyJobHandle job) {
  // Takes its provider and job as parameters for the same lifetime reason as the coroutine in
  // `status`.
  auto work = [](std::shared_ptr<RezProvider> provider,
                 llm::JobHandle job) -> rt::awaitable<llm::Result<void>> {
    // A failed cancel is returned as the error of the result, not thrown, so the awaitable decides
    // how Python sees it.
    llm::Result<void> done = co_await provider->cancel(std::move(job));
    co_return done;
  };
  return {work(self.inner, std::move(job.value))};
}

// --- completion
// -------------------------------------------------------------------------------------

Awaitable<std::expected<PyCompletionResponse, VornexError>> complete(
    const P& self, std::vector<PyChatMessage> messages,
    std::optional<PyCompletionOptions> options) {
  return class_complete(self.inner, messages, options);
}

nb::object stream(const P& self, std::vector<PyChatMessage> messages, nb::object on_chunk,
                  std::optional<PyCompletionOptions> options) {
  // The request is built during the call itself, before streaming is set up, so the message and
  // option wrappers are not needed afterwards. The callback is moved in, which passes on this
  // function's reference to it.
  return py_stream_with_model(self.inner, build_completion_request(messages, options),
                              std::move(on_chunk));
}

/// Binds `Fn`, a method of one `request` argument, with a docstring of what it does, what the
/// request holds and what comes back.
template <auto Fn>
void request_method(nb::class_<P>& cls, const char* name, const char* summary, const char* request,
                    const char* returns) {
  // Each `Fn` has its own instantiation and so its own static text; binding the same `Fn` a second
  // time would reuse the first docstring. The pieces are joined under "Args:" and "Returns:" with
  // a four-space indent for the first line only, so a text that wraps must indent its own next
  // lines, as the one for `transcribe` does.
  static const std::string doc =
      std::string(summary) + "\n\nArgs:\n    request: " + request + "\n\nReturns:\n    " + returns;
  bind::method<Fn>(cls, name, nb::arg("request").none(), doc.c_str());
}

// The texts that several methods share.
constexpr char kUpscaleRequest[] = "An [`UpscaleRequest`] with image_url and scale factor.";
constexpr char kUpscaled[] =
    "An [`ImageResult`] with the upscaled image, timing, cost, and metadata.";
constexpr char kVideos[] = "A [`VideoResult`] with videos, timing, cost, and metadata.";
// Shared by `generate_music` and `generate_sfx`, which take the same request type and differ in
// the engine operation they call.
constexpr char kMusicRequest[] = "A [`MusicRequest`] with prompt and optional duration.";
constexpr char kAudio[] = "An [`AudioResult`] with audio clips, timing, cost, and metadata.";
constexpr char kComputeRequest[] = "A [`ComputeRequest`] with model and input.";

}  // namespace

// The first line up to `--` follows CPython's text-signature form, which `inspect` and `help` can
// show as the call signature. It is plain text, so it has to be changed by hand when the
// constructor arguments change.
const char* const PyClass<PyRezProvider>::doc =
    "RezProvider(*, options=None)\n--\n\n"
    "A rez provider that supports LLM completions AND compute operations.\n\n"
    "This is the unified entry point for all rez capabilities:\n"
    "- Image generation, upscaling, and background removal\n"
    "- Video generation (text-to-video, image-to-video)\n"
    "- Audio generation (TTS, music, sound effects)\n"
    "- Audio transcription\n"
    "- 3D model generation\n"
    "- Text embeddings (via the OpenAI-compatible router)\n"
    "- Raw compute job submission\n"
    "- LLM chat completions (default endpoint:\n"
    "  ``openrouter/router/openai/v1/chat/completions`` -- ``OpenAiChat``)\n\n"
    "Example::\n\n"
    "    provider = RezProvider(options=RezOptions(api_key=\"...\"))\n"
    "    images = await provider.generate_image(ImageRequest(prompt=\"a cat in space\"))\n"
    "    response = await provider.complete([ChatMessage.user(\"Hello!\")])\n";

const char* const PyClass<PyRezEmbeddingModel>::doc =
    "A rez text-embedding model.\n\n"
    "Wraps the engine's rez embedding model and exposes the embedding-model interface to\n"
    "Python; build one with ``RezProvider.embedding_model``.\n\n"
    "Example::\n\n"
    "    provider = RezProvider(options=RezOptions(api_key=\"...\"))\n"
    "    model = provider.embedding_model()\n"
    "    response = await model.embed([\"hello\", \"world\"])\n"
    "    print(len(response.embeddings))  # 2\n";

// No constructor is bound, so calling the class from Python doesn't build a model; instances are
// made in C++ by `embedding_model` and `with_retry_config`.
void PyClass<PyRezEmbeddingModel>::declare(nb::class_<PyRezEmbeddingModel>& cls) {
  bind::getter<&embedding::model_id>(cls, "model_id", "Get the underlying embedding model id.");
  bind::getter<&embedding::dimensions>(cls, "dimensions",
                                       "Get the dimensionality of the produced embedding vectors.");
  bind::method<&embedding::embed>(
      cls, "embed", nb::arg("texts"),
      "Embed one or more texts.\n\nArgs:\n    texts: A list of strings "
      "to embed.\n\nReturns:\n    An EmbeddingResponse with embeddings, "
      "model, usage, and cost.");
  bind::method<&embedding::with_retry_config>(cls, "with_retry_config", nb::arg("config"),
                                              "Set the provider-level default retry config.");
  bind::method<&embedding::http_client>(cls, "http_client",
                                        "Return an opaque handle to the underlying HTTP client.");
  cls.def("__repr__", &embedding::repr);
}

void PyClass<PyRezOptions>::declare(nb::class_<PyRezOptions>& cls) {
  using namespace options_;
  using R = providers::rez::RezOptions;
  // nanobind matches these annotations to the parameters of `make` by position, so their order
  // must follow its signature. `kw_only` makes each argument keyword-only for callers, which keeps
  // the order out of the Python interface.
  bind::constructor<&make>(
      cls, nb::kw_only(), nb::arg("api_key").none() = nb::none(),
      nb::arg("model").none() = nb::none(), nb::arg("base_url").none() = nb::none(),
      nb::arg("endpoint").none() = nb::none(), nb::arg("enterprise").none() = false,
      nb::arg("auto_route_modality").none() = true);
  // Each property pairs a getter and a setter instantiated for the same member; mixing two members
  // here would still compile, since the text fields share one type. `endpoint` has no property and
  // is set through the constructor.
  bind::property<&get_text<&R::api_key>, &set_text<&R::api_key>>(cls, "api_key");
  bind::property<&get_text<&R::model>, &set_text<&R::model>>(cls, "model");
  bind::property<&get_text<&R::base_url>, &set_text<&R::base_url>>(cls, "base_url");
  bind::property<&get_flag<&R::enterprise>, &set_flag<&R::enterprise>>(cls, "enterprise");
  bind::property<&get_flag<&R::auto_route_modality>, &set_flag<&R::auto_route_modality>>(
      cls, "auto_route_modality");
  cls.def("__repr__", &options_::repr);
}

void PyClass<PyRezProvider>::declare(nb::class_<PyRezProvider>& cls) {
  // `PyRezProvider()` without options and with `options=None` take the same path and give the
  // engine defaults.
  bind::constructor<&make_provider>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
  cls.def("__repr__", &repr);
  using R = RezProvider;
  // The template arguments are the engine member function, the Python result type and the Python
  // request type. The request type has to be written out because the address of the instantiation
  // is taken, with no call from which it could be deduced.
  request_method<&operation<&R::generate_image, PyImageResult, PyImageRequest>>(
      cls, "generate_image", "Generate images from a text prompt.",
      "An [`ImageRequest`] with prompt, dimensions, etc.",
      "An [`ImageResult`] with images, timing, cost, and metadata.");
  request_method<&operation<&R::upscale_image, PyImageResult, PyUpscaleRequest>>(
      cls, "upscale_image", "Upscale an image.", kUpscaleRequest, kUpscaled);
  // Calls the same engine operation as `upscale_image`; the template argument supplies the
  // fallback model only.
  request_method<&upscale_with<kAura>>(cls, "upscale_image_aura",
                                       "Upscale an image via the aura-sr model.", kUpscaleRequest,
                                       kUpscaled);
  request_method<&upscale_with<kClarity>>(cls, "upscale_image_clarity",
                                          "Upscale an image via the clarity-upscaler model.",
                                          kUpscaleRequest, kUpscaled);
  request_method<&upscale_with<kCreative>>(cls, "upscale_image_creative",
                                           "Upscale an image via the creative-upscaler model.",
                                           kUpscaleRequest, kUpscaled);
  request_method<&operation<&R::remove_background, PyImageResult, PyBackgroundRemovalRequest>>(
      cls, "remove_background", "Remove the background from an image.",
      "A [`BackgroundRemovalRequest`] with image_url and optional model.",
      "An [`ImageResult`] with the matted image, timing, cost, and metadata.");
  request_method<&operation<&R::generate_3d, PyThreeDResult, PyThreeDRequest>>(
      cls, "generate_3d", "Generate a 3D model from a prompt or image.",
      "A [`ThreeDRequest`] with prompt and optional image_url/format.",
      "A [`ThreeDResult`] with models, timing, cost, and metadata.");
  request_method<&operation<&R::text_to_video, PyVideoResult, PyVideoRequest>>(
      cls, "text_to_video", "Generate a video from a text prompt.",
      "A [`VideoRequest`] with prompt and optional parameters.", kVideos);
  // Has the same request and result types as `text_to_video`, so the compiler can't notice if the
  // two engine functions are swapped; the member pointer is the only difference.
  request_method<&operation<&R::image_to_video, PyVideoResult, PyVideoRequest>>(
      cls, "image_to_video", "Generate a video from a source image and prompt.",
      "A [`VideoRequest`] with prompt and image_url.", kVideos);
  request_method<&operation<&R::text_to_speech, PyAudioResult, PySpeechRequest>>(
      cls, "text_to_speech", "Synthesize speech from text.",
      "A [`SpeechRequest`] with text and optional voice/language.", kAudio);
  request_method<&operation<&R::generate_music, PyAudioResult, PyMusicRequest>>(
      cls, "generate_music", "Generate music from a prompt.", kMusicRequest, kAudio);
  // Reuses the music request and audio result types. The different member pointer makes this a
  // separate `Fn`, so it gets its own static docstring in `request_method`.
  request_method<&operation<&R::generate_sfx, PyAudioResult, PyMusicRequest>>(
      cls, "generate_sfx", "Generate sound effects from a prompt.", kMusicRequest, kAudio);
  request_method<&operation<&R::transcribe, PyTranscriptionResult, PyTranscriptionRequest>>(
      cls, "transcribe", "Transcribe audio to text.",
      "A [`TranscriptionRequest`] with audio_url and options.",
      "A [`TranscriptionResult`] with text, segments, language, timing,\n    cost, and metadata.");
  request_method<&operation<&R::run, PyComputeResult, PyComputeRequest>>(
      cls, "run", "Submit a compute job and wait for the result.", kComputeRequest,
      "A [`ComputeResult`] with output, timing, cost, and metadata.");
  // Returns the handle that `status` and `cancel` take, so the caller keeps it to follow the job;
  // `run` hands back the finished result and gives no handle.
  request_method<&operation<&R::submit, PyJobHandle, PyComputeRequest>>(
      cls, "submit", "Submit a compute job without waiting.", kComputeRequest,
      "A [`JobHandle`] with id, provider, model, and submitted_at.");
  bind::method<&status>(cls, "status", nb::arg("job").none(),
                        "Poll the status of a submitted job.\n\nArgs:\n    job: The [`JobHandle`] "
                        "returned by [`submit`].\n\nReturns:\n    A status string: \"queued\", "
                        "\"running\", \"completed\", \"failed\", or \"cancelled\".");
  bind::method<&cancel>(cls, "cancel", nb::arg("job").none(),
                        "Cancel a running or queued job.\n\nArgs:\n    job: The [`JobHandle`] "
                        "returned by [`submit`].");
  bind::method<&complete>(cls, "complete", nb::arg("messages"),
                          nb::arg("options").none() = nb::none(),
                          "Send a chat completion request.\n\nArgs:\n    messages: A list of "
                          "ChatMessage objects.\n    options: Optional [`CompletionOptions`] for "
                          "sampling parameters,\n        tools, and response format.");
  // `on_chunk` has no default and so must be passed, while `options` may be left out.
  bind::method<&stream>(cls, "stream", nb::arg("messages"), nb::arg("on_chunk").none(),
                        nb::arg("options").none() = nb::none(),
                        "Stream a chat completion, calling a callback for each chunk.\n\nArgs:\n"
                        "    messages: A list of ChatMessage objects.\n    on_chunk: Callback "
                        "function receiving each chunk as a dict.\n    options: Optional "
                        "[`CompletionOptions`] for sampling parameters,\n        tools, and "
                        "response format.");
  bind::method<&embedding_model>(
      cls, "embedding_model", nb::arg("model").none() = nb::none(),
      nb::arg("dimensions").none() = nb::none(),
      "Build a [`RezEmbeddingModel`] sharing this provider's HTTP client and API key.\n\nArgs:\n"
      "    model: Embedding model id (default: ``\"openai/text-embedding-3-small\"``).\n"
      "    dimensions: Dimensionality the model produces (default: ``1536``).\n\nReturns:\n"
      "    A RezEmbeddingModel that can be used to embed text via rez's\n"
      "    OpenAI-compatible router.");
  bind::getter<&model_id>(cls, "model_id", "Get the model ID.");
  bind::method<&with_retry_config>(cls, "with_retry_config", nb::arg("config"),
                                   "Set the provider-level default retry config.");
  bind::method<&http_client>(cls, "http_client",
                             "Return an opaque handle to the underlying HTTP client.");
}

namespace {

// The variable exists so that its initialiser runs when the module is loaded. A class added to
// this provider needs its own entry here, with the name Python code will look up.
const bool registered = register_additions({
    {"RezLlmEndpointKind", &class_getter<PyRezLlmEndpointKind>},
    {"RezOptions", &class_getter<PyRezOptions>},
    {"RezProvider", &class_getter<PyRezProvider>},
    {"RezEmbeddingModel", &class_getter<PyRezEmbeddingModel>},
});

}  // namespace

}  // namespace vornex::py
