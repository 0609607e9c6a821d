// The Python classes of the local engines this build does not carry: MistralRsOptions and
// MistralRsProvider (also `CompletionModel.mistralrs`), WhisperModel, WhisperOptions and
// WhisperCppProvider, PiperOptions and PiperProvider, DiffusionScheduler, DiffusionOptions and
// DiffusionProvider. Their checks run for real; operations that need the engine raise.
#include <memory>
#include <optional>
#include <string>

#include "local/unavailable/engines.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/compute/media_types.h"
#include "py/llm/class_util.h"
#include "py/llm_glue.h"
#include "py/local/local_forms.h"
#include "py/local/whisper.h"
#include "py/models/model.h"
#include "py/pyerr.h"

namespace vornex::py {

// The enum crosses to the engine's local::DiffusionScheduler as a bare number, by static_cast in
// both directions, so the two lists must keep the same order. Nothing checks this when compiling;
// a reordered list would silently select a different scheduler.
struct DiffusionSchedulerNames {
  static constexpr const char* name = "DiffusionScheduler";
  static constexpr std::array<const char*, 4> members{"Euler", "EulerA", "Dpm", "Ddim"};
};
using PyDiffusionScheduler = PyEnumMember<DiffusionSchedulerNames>;

// The settings are stored directly in the engine's own struct under the name `value`, which the
// get_field and set_field templates rely on. Creating a provider therefore needs no translation
// step.
struct PyMistralRsOptions : Borrowable {
  local::MistralRsOptions value;
};
// Shared ownership lets a running completion, load or stream keep the provider after the Python
// object is gone. It is filled by make_mistral, which raises instead of returning when creation
// fails, so the functions below dereference it unchecked.
struct PyMistralRsProvider {
  std::shared_ptr<local::MistralRsProvider> provider;
};
// Shared with the coroutines of `transcribe`, `load` and `unload` in the same way as the
// mistral.rs provider.
struct PyWhisperCppProvider {
  std::shared_ptr<local::WhisperCppProvider> provider;
};
// Follows the same `value` convention as the other option classes, so the shared property
// templates apply to it.
struct PyPiperOptions : Borrowable {
  local::PiperOptions value;
};
// Holds only settings, with no engine object behind them. They are a copy that check_piper_options
// accepted in make_piper_provider, and later edits to the PiperOptions object don't change them.
struct PyPiperProvider {
  local::PiperOptions options;
};
struct PyDiffusionOptions : Borrowable {
  local::DiffusionOptions value;
};
// Keeps the checked options as given, with unset numbers still unset; the getters put in the
// defaults on each read.
struct PyDiffusionProvider {
  local::DiffusionOptions options;
};

// The members come from the list in DiffusionSchedulerNames through declare_enum, so a scheduler
// is added there and not here.
template <>
struct PyClass<PyDiffusionScheduler> {
  static constexpr const char* name = "DiffusionScheduler";
  static constexpr const char* doc =
      "Noise scheduler of image diffusion: schedulers trade generation speed against output\n"
      "quality; EulerA is a good default for most uses.";
  static void declare(nb::class_<PyDiffusionScheduler>& cls) { declare_enum(cls); }
};
// The specialization has to be visible before anything uses PyClass for this type, while its
// `declare` needs functions that are defined further down. So `declare` is only announced here and
// defined at the end, once those functions exist; the classes below are split the same way.
template <>
struct PyClass<PyMistralRsOptions> {
  static constexpr const char* name = "MistralRsOptions";
  // The signature line is plain text that nothing compares with the bound constructor, so a new
  // option has to be added here and in `declare`.
  static constexpr const char* doc =
      "MistralRsOptions(model_id, *, quantization=None, device=None, context_length=None, "
      "max_batch_size=None, "
      "chat_template=None, cache_dir=None)\n--\n\nOptions for the local mistral.rs multimodal LLM "
      "backend.";
  static void declare(nb::class_<PyMistralRsOptions>& cls);
};
template <>
struct PyClass<PyMistralRsProvider> {
  static constexpr const char* name = "MistralRsProvider";
  static constexpr const char* doc =
      "MistralRsProvider(*, options)\n--\n\nA local mistral.rs completion provider (text and image "
      "input).\n\n"
      "The mistral.rs engine is not part of this build: `load`, `complete` and `stream` raise\n"
      "MistralRsError after checking their inputs.";
  static void declare(nb::class_<PyMistralRsProvider>& cls);
};
template <>
struct PyClass<PyWhisperCppProvider> {
  static constexpr const char* name = "WhisperCppProvider";
  static constexpr const char* doc =
      "WhisperCppProvider(*, options=None)\n--\n\nA local whisper.cpp transcription provider.\n\n"
      "The whisper.cpp engine is not part of this build: `load` raises WhisperError, and so\n"
      "does `transcribe` once the request has passed its checks.";
  static void declare(nb::class_<PyWhisperCppProvider>& cls);
};
template <>
struct PyClass<PyPiperOptions> {
  static constexpr const char* name = "PiperOptions";
  static constexpr const char* doc =
      "PiperOptions(*, model_id=None, speaker_id=None, sample_rate=None, cache_dir=None)\n--\n\n"
      "Options for local Piper text-to-speech (voice model id such as \"en_US-amy-medium\").";
  static void declare(nb::class_<PyPiperOptions>& cls);
};
template <>
struct PyClass<PyPiperProvider> {
  static constexpr const char* name = "PiperProvider";
  static constexpr const char* doc =
      "PiperProvider(*, options=None)\n--\n\nA local Piper text-to-speech provider; its engine is "
      "not part of this build, so `text_to_speech` raises PiperError.";
  static void declare(nb::class_<PyPiperProvider>& cls);
};
template <>
struct PyClass<PyDiffusionOptions> {
  static constexpr const char* name = "DiffusionOptions";
  static constexpr const char* doc =
      "DiffusionOptions(*, model_id=None, device=None, width=None, height=None, "
      "num_inference_steps=None, "
      "guidance_scale=None, scheduler=None, cache_dir=None)\n--\n\n"
      "Options for local image diffusion (model id such as \"stabilityai/stable-diffusion-2-1\").";
  static void declare(nb::class_<PyDiffusionOptions>& cls);
};
template <>
struct PyClass<PyDiffusionProvider> {
  static constexpr const char* name = "DiffusionProvider";
  static constexpr const char* doc =
      "DiffusionProvider(*, options=None)\n--\n\nA local image-diffusion provider; its engine is "
      "not part of this build, so `generate_image` raises DiffusionError naming the settings it\n"
      "would have used.";
  static void declare(nb::class_<PyDiffusionProvider>& cls);
};

namespace {

// ---- mistral.rs
// ----------------------------------------------------------------------------------

PyMistralRsOptions make_mistral_options(std::string model_id,
                                        std::optional<PyQuantization> quantization,
                                        std::optional<PyDevice> device,
                                        std::optional<std::uint64_t> context_length,
                                        std::optional<std::uint64_t> max_batch_size,
                                        std::optional<std::string> chat_template,
                                        std::optional<FsPathArg> cache_dir) {
  // Starts from the engine's own defaults and overwrites only what needs care; the two enum
  // arguments leave their fields untouched when absent.
  PyMistralRsOptions out;
  out.value.model_id = std::move(model_id);
  // The enum member is turned into its text by using its number as an index into the table. From
  // here on the option is a string, and that is also what the `quantization` property reads and
  // writes.
  if (quantization) out.value.quantization = QuantizationNames::texts[quantization->value];
  if (device) out.value.device = DeviceNames::texts[device->value];
  out.value.context_length = context_length;
  out.value.max_batch_size = max_batch_size;
  out.value.chat_template = std::move(chat_template);
  // Unlike the other option classes in this namespace, this one stores the path object itself
  // instead of converting it with path_string, which is why it has its own pair of cache_dir
  // accessors.
  if (cache_dir) out.value.cache_dir = std::move(cache_dir->path);
  return out;
}

// Field is a member pointer known at compile time, so each property becomes its own function. The
// plain `auto` return type makes a copy, so Python gets a value and not a view into the options.
template <typename Self, auto Field>
auto get_field(const Self& self) {
  return self.value.*Field;
}
// V can't be deduced when only the address of the function is taken, so each binding spells it
// out. With an optional V, None from Python clears the setting; with a plain std::string, as for
// model_id, None has nothing to map to.
template <typename Self, auto Field, typename V>
void set_field(Self& self, V value) {
  self.value.*Field = std::move(value);
}
/// A path option kept as text: read as the path reader reads one, returned as `os.fsdecode` would.
template <typename Self, auto Field>
std::optional<FsPathText> get_path(const Self& self) {
  return path_text(self.value.*Field);
}
// Uses the same path_string conversion as the constructors, so both ways of setting the directory
// store the same text.
template <typename Self, auto Field>
void set_path(Self& self, std::optional<FsPathArg> value) {
  self.value.*Field = path_string(value);
}
// The stored value is already a path, so it is wrapped for Python directly; an unset directory
// becomes None.
std::optional<FsPathText> mistral_cache_dir(const PyMistralRsOptions& self) {
  if (!self.value.cache_dir) return std::nullopt;
  return FsPathText{*self.value.cache_dir};
}
// None empties the field, returning it to the state it has when the constructor gets no cache_dir.
void set_mistral_cache_dir(PyMistralRsOptions& self, std::optional<FsPathArg> value) {
  if (value)
    self.value.cache_dir = std::move(value->path);
  else
    self.value.cache_dir.reset();
}
// Shows the model id, quantization and device only. The context length, batch size, chat template
// and cache directory are not visible in the output.
std::string mistral_options_repr(const PyMistralRsOptions& self) {
  return "MistralRsOptions(model_id=" + quoted_form(self.value.model_id) +
         ", quantization=" + debug_text(self.value.quantization) +
         ", device=" + debug_text(self.value.device) + ")";
}

// The one place where a mistral.rs provider is created, used by the class constructor and by
// `CompletionModel.mistralrs`. They differ only in the exception type, which the caller selects
// with `error_class`.
std::shared_ptr<local::MistralRsProvider> make_mistral(const PyMistralRsOptions& options,
                                                       Exc error_class) {
  auto made = local::MistralRsProvider::create(options.value);
  if (!made) {
    // Exc::Count is no real exception class here but a marker for "use the built-in RuntimeError".
    // Both ways of raising must leave the function, since the result is dereferenced right after
    // this block.
    if (error_class == Exc::Count) raise_py(PyExc_RuntimeError, made.error().display());
    PendingError::of(error_class, made.error().display()).raise();
  }
  return std::move(*made);
}

PyMistralRsProvider make_mistral_provider(const PyMistralRsOptions& options) {
  return PyMistralRsProvider{make_mistral(options, Exc::MistralRsError)};
}
std::string mistral_model_id(const PyMistralRsProvider& self) {
  return self.provider->model_id();
}
std::string mistral_repr(const PyMistralRsProvider& self) {
  return "MistralRsProvider(model_id='" + self.provider->model_id() + "')";
}

// Operations report the error's message(), whereas a failed creation in make_mistral reports
// display(), so the two texts need not have the same form.
PendingError mistral_error(const llm::VornexError& e) {
  return PendingError::of(Exc::MistralRsError, e.message());
}

// Provider and request are taken by value and so belong to the coroutine frame. That keeps them
// valid across the suspension, when the caller and possibly the Python object no longer exist.
rt::awaitable<std::expected<PyCompletionResponse, PendingError>> mistral_complete_work(
    llm::CompletionModelPtr provider, llm::CompletionRequest request) {
  auto completing = provider->complete(std::move(request));
  auto outcome = co_await std::move(completing);
  // The error is returned as a value for the awaiting side to raise; the coroutine itself doesn't
  // throw a Python exception.
  if (!outcome) co_return std::unexpected(mistral_error(outcome.error()));
  co_return PyCompletionResponse{std::move(*outcome)};
}
// The request is built at the call, before the coroutine is created, so the coroutine works on a
// finished request and not on the Python message list.
Awaitable<std::expected<PyCompletionResponse, PendingError>> mistral_complete(
    const PyMistralRsProvider& self, std::vector<PyChatMessage> messages,
    std::optional<PyCompletionOptions> options) {
  return {mistral_complete_work(self.provider, build_completion_request(messages, options))};
}
// Builds its request exactly as mistral_complete does. The exception class is passed along so that
// stream failures are MistralRsError too, like those of the other methods.
nb::object mistral_stream(const PyMistralRsProvider& self, std::vector<PyChatMessage> messages,
                          nb::object on_chunk, std::optional<PyCompletionOptions> options) {
  return py_stream_to_callback_as(self.provider, build_completion_request(messages, options),
                                  std::move(on_chunk), Exc::MistralRsError);
}

/// load, unload and is_loaded of a local model, raising `cls` with the error's display text.
rt::awaitable<std::expected<void, PendingError>> lifecycle(local::LocalModelPtr model, bool loading,
                                                           Exc cls) {
  // `loading` selects the operation: true loads, false unloads. The frame's own `model` pointer
  // keeps the object alive until the awaited step has finished.
  auto op = loading ? model->load() : model->unload();
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(PendingError::of(cls, outcome.error().message()));
  // An expected<void> built without arguments is the success case.
  co_return std::expected<void, PendingError>();
}
// There is no error channel: the answer is a bare bool, so this query has no failure to turn into
// a Python exception.
rt::awaitable<bool> ask_loaded(local::LocalModelPtr model) {
  auto asking = model->is_loaded();
  bool loaded = co_await std::move(asking);
  co_return loaded;
}

// The provider pointer converts to the general local-model pointer, which lets the whisper methods
// below share the same coroutine with another exception class.
Awaitable<std::expected<void, PendingError>> mistral_load(const PyMistralRsProvider& s) {
  return {lifecycle(s.provider, true, Exc::MistralRsError)};
}
Awaitable<std::expected<void, PendingError>> mistral_unload(const PyMistralRsProvider& s) {
  return {lifecycle(s.provider, false, Exc::MistralRsError)};
}
Awaitable<bool> mistral_is_loaded(const PyMistralRsProvider& s) {
  return {ask_loaded(s.provider)};
}

// Passing Exc::Count makes a refused configuration a RuntimeError here, while the
// MistralRsProvider constructor raises MistralRsError for the same options. One provider fills
// both arguments of the factory, so both refer to the same object and its loaded state.
nb::object completion_mistralrs(const PyMistralRsOptions& options) {
  auto provider = make_mistral(options, Exc::Count);
  return create_completion_model_object(provider, provider);
}

// ---- whisper.cpp -------------------------------------------------------------------------------

PyWhisperOptions make_whisper_options(std::optional<PyWhisperModel> model,
                                      std::optional<std::string> device,
                                      std::optional<std::string> language,
                                      std::optional<bool> diarize,
                                      std::optional<FsPathArg> cache_dir) {
  PyWhisperOptions out;
  // The enum is carried over by number, so PyWhisperModel and local::WhisperModel must list their
  // members in the same order. Without a model argument the default from local::WhisperOptions
  // stands, so this field always has a value.
  if (model) out.value.model = static_cast<local::WhisperModel>(model->value);
  out.value.device = std::move(device);
  out.value.language = std::move(language);
  out.value.diarize = diarize;
  out.value.cache_dir = path_string(cache_dir);
  return out;
}
// The model needs no handling for "unset" because it is not optional, and it is printed by name
// without quotes. `diarize` and the cache directory are left out.
std::string whisper_options_repr(const PyWhisperOptions& self) {
  return std::string("WhisperOptions(model=") + local::whisper_model_name(self.value.model) +
         ", device=" + debug_text(self.value.device) +
         ", language=" + debug_text(self.value.language) + ")";
}
// Creation goes through make_whisper_engine, and only the conversion of the error to WhisperError
// is done here. raise() must not return, since the next line moves the provider out of the result.
PyWhisperCppProvider make_whisper_provider(std::optional<PyWhisperOptions> options) {
  auto made = make_whisper_engine(options);
  if (!made) PendingError::of(Exc::WhisperError, made.error().display()).raise();
  return PyWhisperCppProvider{std::move(*made)};
}
// A constant that doesn't depend on the chosen model; the same function backs both the
// `provider_id` and the `model_id` property.
std::string whisper_id(const PyWhisperCppProvider&) {
  return "whispercpp";
}
std::string whisper_repr(const PyWhisperCppProvider&) {
  return "WhisperCppProvider(provider_id='whispercpp')";
}
// Follows the pattern of mistral_complete_work: the frame owns provider and request, and the error
// comes back as a WhisperError value.
rt::awaitable<std::expected<PyTranscriptionResult, PendingError>> whisper_transcribe_work(
    std::shared_ptr<local::WhisperCppProvider> provider, llm::TranscriptionRequest request) {
  auto transcribing = provider->transcribe(std::move(request));
  auto outcome = co_await std::move(transcribing);
  if (!outcome)
    co_return std::unexpected(PendingError::of(Exc::WhisperError, outcome.error().message()));
  co_return PyTranscriptionResult{std::move(*outcome)};
}
/// The request is a copy taken at the call: later changes to the Python object do not reach it.
Awaitable<std::expected<PyTranscriptionResult, PendingError>> whisper_transcribe(
    const PyWhisperCppProvider& s, PyTranscriptionRequest request) {
  // `request` is this function's own parameter, so moving its content into the coroutine takes
  // nothing away from the Python object.
  return {whisper_transcribe_work(s.provider, std::move(request.value))};
}
// Uses the shared lifecycle coroutine; the true flag means load, and a failure surfaces as
// WhisperError when awaited.
Awaitable<std::expected<void, PendingError>> whisper_load(const PyWhisperCppProvider& s) {
  return {lifecycle(s.provider, true, Exc::WhisperError)};
}
Awaitable<std::expected<void, PendingError>> whisper_unload(const PyWhisperCppProvider& s) {
  return {lifecycle(s.provider, false, Exc::WhisperError)};
}
Awaitable<bool> whisper_is_loaded(const PyWhisperCppProvider& s) {
  return {ask_loaded(s.provider)};
}

// ---- Piper -------------------------------------------------------------------------------------

PyPiperOptions make_piper_options(std::optional<std::string> model_id,
                                  std::optional<std::uint32_t> speaker_id,
                                  std::optional<std::uint32_t> sample_rate,
                                  std::optional<FsPathArg> cache_dir) {
  // The first empty braces initialize the Borrowable base and the second pair the engine's
  // options. The values are positional, so they must follow the member order of
  // local::PiperOptions; speaker_id and sample_rate have the same type and could be exchanged
  // without a compile error.
  return PyPiperOptions{{}, {std::move(model_id), speaker_id, sample_rate, path_string(cache_dir)}};
}
// Only the voice model and the speaker are printed; sample rate and cache directory are not.
std::string piper_options_repr(const PyPiperOptions& self) {
  return "PiperOptions(model_id=" + debug_text(self.value.model_id) + ", speaker_id=" +
         debug_optional(self.value.speaker_id, [](std::uint32_t v) { return std::to_string(v); }) +
         ")";
}
// Checks the settings when the provider is constructed, so a refused configuration fails here and
// not at the first synthesis call.
PyPiperProvider make_piper_provider(std::optional<PyPiperOptions> options) {
  local::PiperOptions value = options ? options->value : local::PiperOptions{};
  // The check returns an optional text: a value is the reason for refusal, and an empty optional
  // means the options are accepted.
  if (auto refused = local::check_piper_options(value))
    PendingError::of(Exc::PiperError, *refused).raise();
  return PyPiperProvider{std::move(value)};
}
// The id may be absent, in which case Python gets None; no default voice name is put in its place.
std::optional<std::string> piper_model_id(const PyPiperProvider& s) {
  return s.options.model_id;
}
// A fixed answer that lets Python code test for the engine without having to provoke an error.
bool piper_engine_available(const PyPiperProvider&) {
  return false;
}
// A coroutine that fails without awaiting anything, so callers meet the error at the `await`, the
// same place where a real synthesis failure would appear.
rt::awaitable<std::expected<PyAudioResult, PendingError>> raise_piper() {
  co_return std::unexpected(PendingError::of(Exc::PiperError, local::kPiperNotAvailable));
}
/// Raises from its awaitable whatever the request holds: there is no engine to give it to.
Awaitable<std::expected<PyAudioResult, PendingError>> piper_text_to_speech(const PyPiperProvider&,
                                                                           PySpeechRequest) {
  // Because the error travels in the awaitable, a Python `try` has to enclose the `await` and not
  // just the call. The request argument must still be a proper speech request, as it is converted
  // before this function runs.
  return {raise_piper()};
}
std::string piper_repr(const PyPiperProvider& s) {
  return "PiperProvider(model_id=" + debug_text(s.options.model_id) + ")";
}

// ---- diffusion ---------------------------------------------------------------------------------

PyDiffusionOptions make_diffusion_options(
    std::optional<std::string> model_id, std::optional<std::string> device,
    std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
    std::optional<std::uint32_t> num_inference_steps, std::optional<double> guidance_scale,
    std::optional<PyDiffusionScheduler> scheduler, std::optional<FsPathArg> cache_dir) {
  // Begins with the engine's defaults. Plain numbers are copied as optionals, so "not given" stays
  // distinguishable from any number the caller might pass.
  PyDiffusionOptions out;
  out.value.model_id = std::move(model_id);
  out.value.device = std::move(device);
  out.value.width = width;
  out.value.height = height;
  out.value.num_inference_steps = num_inference_steps;
  // Python floats are doubles but the engine keeps a float, so values are rounded: 7.5 is kept
  // exactly, while 0.1 reads back as about 0.10000000149.
  if (guidance_scale) out.value.guidance_scale = static_cast<float>(*guidance_scale);
  // Left alone when absent, so the scheduler always holds some value; this is why its getter never
  // returns None.
  if (scheduler) out.value.scheduler = static_cast<local::DiffusionScheduler>(scheduler->value);
  out.value.cache_dir = path_string(cache_dir);
  return out;
}
// Widens the stored float back to a double for Python. Unset stays None here; the 7.5 default
// belongs to the provider's getter and not to the options.
std::optional<double> diffusion_guidance(const PyDiffusionOptions& s) {
  if (!s.value.guidance_scale) return std::nullopt;
  return *s.value.guidance_scale;
}
// Narrows exactly as the constructor does, so a value assigned later compares equal to the same
// value given at construction. None clears the setting.
void set_diffusion_guidance(PyDiffusionOptions& s, std::optional<double> v) {
  if (v)
    s.value.guidance_scale = static_cast<float>(*v);
  else
    s.value.guidance_scale.reset();
}
// Turns the stored number back into the Python enum member, relying on the shared order of the two
// scheduler lists.
nb::object diffusion_options_scheduler(const PyDiffusionOptions& s) {
  return enum_member<DiffusionSchedulerNames>(static_cast<std::uint8_t>(s.value.scheduler));
}
// The parameter is not optional, unlike the constructor argument: once the object exists, a
// scheduler can be replaced by another but not reset to "unset".
void set_diffusion_options_scheduler(PyDiffusionOptions& s, PyDiffusionScheduler v) {
  s.value.scheduler = static_cast<local::DiffusionScheduler>(v.value);
}
std::string diffusion_options_repr(const PyDiffusionOptions& s) {
  // Used for both width and height, and called only for a value that is present.
  auto num = [](std::uint32_t v) { return std::to_string(v); };
  return "DiffusionOptions(model_id=" + debug_text(s.value.model_id) +
         ", width=" + debug_optional(s.value.width, num) +
         ", height=" + debug_optional(s.value.height, num) + ")";
}
// Copies the options and checks the copy, so the provider holds exactly what was checked even if
// the Python options object is edited later. A refusal is raised from the constructor as
// DiffusionError.
PyDiffusionProvider make_diffusion_provider(std::optional<PyDiffusionOptions> options) {
  local::DiffusionOptions value = options ? options->value : local::DiffusionOptions{};
  if (auto refused = local::check_diffusion_options(value))
    PendingError::of(Exc::DiffusionError, *refused).raise();
  return PyDiffusionProvider{std::move(value)};
}
// The default is applied at read time and is not written into the options: an unset width reports
// 512 here, while s.options.width itself stays empty.
std::uint32_t diffusion_width(const PyDiffusionProvider& s) {
  return s.options.width.value_or(512);
}
std::uint32_t diffusion_height(const PyDiffusionProvider& s) {
  return s.options.height.value_or(512);
}
// Same rule as for the sizes: an unset count reads as 20, and a configured one is returned as it
// is.
std::uint32_t diffusion_steps(const PyDiffusionProvider& s) {
  return s.options.num_inference_steps.value_or(20);
}
// The fallback is a float like the stored value, and 7.5 has an exact binary form, so Python sees
// precisely 7.5 when nothing was configured.
double diffusion_provider_guidance(const PyDiffusionProvider& s) {
  return s.options.guidance_scale.value_or(7.5f);
}
nb::object diffusion_provider_scheduler(const PyDiffusionProvider& s) {
  return enum_member<DiffusionSchedulerNames>(static_cast<std::uint8_t>(s.options.scheduler));
}
// The message is taken by value so that it lives in the coroutine frame; a reference could dangle,
// as the text is a temporary at the call in diffusion_generate_image.
rt::awaitable<std::expected<PyImageResult, PendingError>> raise_diffusion(std::string message) {
  co_return std::unexpected(PendingError::of(Exc::DiffusionError, std::move(message)));
}
/// Raises from its awaitable with the settings the provider would have rendered with; the
/// request's own prompt and sizes play no part.
Awaitable<std::expected<PyImageResult, PendingError>> diffusion_generate_image(
    const PyDiffusionProvider& s, PyImageRequest) {
  // The text is put together at the call, from this provider's options. The coroutine then carries
  // only a string and doesn't need the provider any more.
  return {raise_diffusion(local::diffusion_not_wired_message(s.options))};
}
// Goes through the getters and so prints effective values. A provider with only width=768
// configured shows DiffusionProvider(width=768, height=512, steps=20).
std::string diffusion_repr(const PyDiffusionProvider& s) {
  return "DiffusionProvider(width=" + std::to_string(diffusion_width(s)) +
         ", height=" + std::to_string(diffusion_height(s)) +
         ", steps=" + std::to_string(diffusion_steps(s)) + ")";
}

// Initializing this variable registers the classes before any of them is asked for by name.
// WhisperModel and WhisperOptions are registered here as well, although their types are not
// defined next to the others above.
const bool registered = register_additions({
    {"MistralRsOptions", &class_getter<PyMistralRsOptions>},
    {"MistralRsProvider", &class_getter<PyMistralRsProvider>},
    {"WhisperModel", &class_getter<PyWhisperModel>},
    {"WhisperOptions", &class_getter<PyWhisperOptions>},
    {"WhisperCppProvider", &class_getter<PyWhisperCppProvider>},
    {"PiperOptions", &class_getter<PyPiperOptions>},
    {"PiperProvider", &class_getter<PyPiperProvider>},
    {"DiffusionScheduler", &class_getter<PyDiffusionScheduler>},
    {"DiffusionOptions", &class_getter<PyDiffusionOptions>},
    {"DiffusionProvider", &class_getter<PyDiffusionProvider>},
});

}  // namespace

// Stands outside the unnamed namespace so that code in other translation units can link to it too.
// It leaves the error as a value, so each caller picks its own exception type; without options it
// creates the provider from a default-constructed WhisperOptions.
std::expected<std::shared_ptr<local::WhisperCppProvider>, local::WhisperError> make_whisper_engine(
    const std::optional<PyWhisperOptions>& options) {
  return local::WhisperCppProvider::create(options ? options->value : local::WhisperOptions{});
}

// `options` has no default here, because a mistral.rs model can't be described without its model
// id. The factory's result is a general completion model and not a MistralRsProvider.
void declare_local_completion_factories(nb::class_<PyCompletionModel>& cls) {
  bind::static_method<&completion_mistralrs>(
      cls, "mistralrs", nb::kw_only(), nb::arg("options"),
      "Create a local mistral.rs provider.\n\nRuns LLM inference entirely on-device using the "
      "mistral.rs engine.\n"
      "No API key is required.\n\nArgs:\n    options: Typed ``MistralRsOptions`` with the required "
      "``model_id``\n"
      "        (a model-hub model id or a local GGUF path).");
}

// `model_id` is the one argument that is required and may be given by position; everything after
// nb::kw_only() must be named. The argument list has to stay in the order of make_mistral_options,
// since names are matched to parameters by position.
void PyClass<PyMistralRsOptions>::declare(nb::class_<PyMistralRsOptions>& cls) {
  using S = PyMistralRsOptions;
  using O = local::MistralRsOptions;
  bind::constructor<&make_mistral_options>(
      cls, nb::arg("model_id"), nb::kw_only(), nb::arg("quantization").none() = nb::none(),
      nb::arg("device").none() = nb::none(), nb::arg("context_length").none() = nb::none(),
      nb::arg("max_batch_size").none() = nb::none(), nb::arg("chat_template").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  bind::property<&get_field<S, &O::model_id>, &set_field<S, &O::model_id, std::string>>(
      cls, "model_id", "");
  // The property deals in text although the constructor takes an enum member: setting it accepts a
  // string as it is, without the table lookup done in make_mistral_options.
  bind::property<&get_field<S, &O::quantization>,
                 &set_field<S, &O::quantization, std::optional<std::string>>>(cls, "quantization",
                                                                              "");
  bind::property<&get_field<S, &O::device>, &set_field<S, &O::device, std::optional<std::string>>>(
      cls, "device", "");
  bind::property<&get_field<S, &O::chat_template>,
                 &set_field<S, &O::chat_template, std::optional<std::string>>>(cls, "chat_template",
                                                                               "");
  bind::property<&get_field<S, &O::context_length>,
                 &set_field<S, &O::context_length, std::optional<std::uint64_t>>>(
      cls, "context_length", "");
  bind::property<&get_field<S, &O::max_batch_size>,
                 &set_field<S, &O::max_batch_size, std::optional<std::uint64_t>>>(
      cls, "max_batch_size", "");
  // Bound to the dedicated accessors because this field holds a path object and not the text that
  // get_path and set_path expect.
  bind::property<&mistral_cache_dir, &set_mistral_cache_dir>(cls, "cache_dir", "");
  bind::method<&mistral_options_repr>(cls, "__repr__");
}

void PyClass<PyMistralRsProvider>::declare(nb::class_<PyMistralRsProvider>& cls) {
  // Both keyword-only and required: calling without `options` is a TypeError from the binding
  // before make_mistral_provider runs.
  bind::constructor<&make_mistral_provider>(cls, nb::kw_only(), nb::arg("options"));
  bind::getter<&mistral_model_id>(cls, "model_id", "Get the model identifier.");
  bind::method<&mistral_complete>(cls, "complete", nb::arg("messages"),
                                  nb::arg("options").none() = nb::none(),
                                  "Perform a chat completion.");
  // `on_chunk` may be None but has no default, so the caller still has to pass it explicitly; only
  // `options` can be left out.
  bind::method<&mistral_stream>(cls, "stream", nb::arg("messages"), nb::arg("on_chunk").none(),
                                nb::arg("options").none() = nb::none(),
                                "Stream a chat completion, calling a callback for each chunk.");
  bind::method<&mistral_load>(cls, "load",
                              "Load the model weights into memory / VRAM. Idempotent.");
  bind::method<&mistral_unload>(cls, "unload", "Drop the loaded model and free its memory / VRAM.");
  bind::method<&mistral_is_loaded>(cls, "is_loaded", "Whether the model is currently loaded.");
  bind::method<&mistral_repr>(cls, "__repr__");
}

// This class is defined elsewhere but follows the `value` convention, so the shared templates work
// on it unchanged.
void PyClass<PyWhisperOptions>::declare(nb::class_<PyWhisperOptions>& cls) {
  using S = PyWhisperOptions;
  using O = local::WhisperOptions;
  bind::constructor<&make_whisper_options>(
      cls, nb::kw_only(), nb::arg("model").none() = nb::none(),
      nb::arg("device").none() = nb::none(), nb::arg("language").none() = nb::none(),
      nb::arg("diarize").none() = nb::none(), nb::arg("cache_dir").none() = nb::none());
  bind::property<&get_field<S, &O::device>, &set_field<S, &O::device, std::optional<std::string>>>(
      cls, "device", "");
  bind::property<&get_field<S, &O::language>,
                 &set_field<S, &O::language, std::optional<std::string>>>(cls, "language", "");
  bind::property<&get_field<S, &O::diarize>, &set_field<S, &O::diarize, std::optional<bool>>>(
      cls, "diarize", "");
  // The directory is stored as text here, so the generic path accessors do the conversion in both
  // directions.
  bind::property<&get_path<S, &O::cache_dir>, &set_path<S, &O::cache_dir>>(cls, "cache_dir", "");
  bind::method<&whisper_options_repr>(cls, "__repr__");
}

void PyClass<PyWhisperCppProvider>::declare(nb::class_<PyWhisperCppProvider>& cls) {
  // Without options, or with None, the provider is created from the engine's default settings.
  bind::constructor<&make_whisper_provider>(cls, nb::kw_only(),
                                            nb::arg("options").none() = nb::none());
  bind::getter<&whisper_id>(cls, "provider_id", "The provider id, \"whispercpp\".");
  bind::getter<&whisper_id>(cls, "model_id",
                            "The model id, \"whispercpp\" (mirrors CompletionModel).");
  bind::method<&whisper_transcribe>(cls, "transcribe", nb::arg("request"),
                                    "Transcribe an audio clip to text.");
  bind::method<&whisper_load>(cls, "load", "Load the model weights into memory. Idempotent.");
  bind::method<&whisper_unload>(cls, "unload", "Drop the loaded model and free its memory.");
  bind::method<&whisper_is_loaded>(cls, "is_loaded", "Whether the model is currently loaded.");
  bind::method<&whisper_repr>(cls, "__repr__");
}

// Every argument is optional and keyword-only, so PiperOptions() is a valid object with nothing
// set.
void PyClass<PyPiperOptions>::declare(nb::class_<PyPiperOptions>& cls) {
  using S = PyPiperOptions;
  using O = local::PiperOptions;
  bind::constructor<&make_piper_options>(
      cls, nb::kw_only(), nb::arg("model_id").none() = nb::none(),
      nb::arg("speaker_id").none() = nb::none(), nb::arg("sample_rate").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  bind::property<&get_field<S, &O::model_id>,
                 &set_field<S, &O::model_id, std::optional<std::string>>>(cls, "model_id", "");
  // The setter's type has to be the full optional, not just the number, or Python could no longer
  // assign None to clear the speaker.
  bind::property<&get_field<S, &O::speaker_id>,
                 &set_field<S, &O::speaker_id, std::optional<std::uint32_t>>>(cls, "speaker_id",
                                                                              "");
  bind::property<&get_field<S, &O::sample_rate>,
                 &set_field<S, &O::sample_rate, std::optional<std::uint32_t>>>(cls, "sample_rate",
                                                                               "");
  bind::property<&get_path<S, &O::cache_dir>, &set_path<S, &O::cache_dir>>(cls, "cache_dir", "");
  bind::method<&piper_options_repr>(cls, "__repr__");
}

// Offers getters and no setters: the options were checked once at construction, and a writable
// property would let unchecked values in.
void PyClass<PyPiperProvider>::declare(nb::class_<PyPiperProvider>& cls) {
  bind::constructor<&make_piper_provider>(cls, nb::kw_only(),
                                          nb::arg("options").none() = nb::none());
  bind::getter<&piper_model_id>(cls, "model_id", "Get the configured voice model id, if any.");
  bind::getter<&piper_engine_available>(cls, "engine_available",
                                        "Whether the ONNX Runtime engine is compiled into this "
                                        "build; when False, every synthesis call raises "
                                        "PiperError.");
  // The leading underscore is part of the Python keyword, so a caller naming the argument has to
  // write _request=.
  bind::method<&piper_text_to_speech>(cls, "text_to_speech", nb::arg("_request"),
                                      "Synthesize speech from text (returns an AudioResult).");
  bind::method<&piper_repr>(cls, "__repr__");
}

// The order of the arguments must match make_diffusion_options. Width, height and the step count
// share one type, so a mix-up there would compile and only show as wrong values.
void PyClass<PyDiffusionOptions>::declare(nb::class_<PyDiffusionOptions>& cls) {
  using S = PyDiffusionOptions;
  using O = local::DiffusionOptions;
  bind::constructor<&make_diffusion_options>(
      cls, nb::kw_only(), nb::arg("model_id").none() = nb::none(),
      nb::arg("device").none() = nb::none(), nb::arg("width").none() = nb::none(),
      nb::arg("height").none() = nb::none(), nb::arg("num_inference_steps").none() = nb::none(),
      nb::arg("guidance_scale").none() = nb::none(), nb::arg("scheduler").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  bind::property<&get_field<S, &O::model_id>,
                 &set_field<S, &O::model_id, std::optional<std::string>>>(cls, "model_id", "");
  bind::property<&get_field<S, &O::device>, &set_field<S, &O::device, std::optional<std::string>>>(
      cls, "device", "");
  bind::property<&get_field<S, &O::width>, &set_field<S, &O::width, std::optional<std::uint32_t>>>(
      cls, "width", "");
  bind::property<&get_field<S, &O::height>,
                 &set_field<S, &O::height, std::optional<std::uint32_t>>>(cls, "height", "");
  bind::property<&get_field<S, &O::num_inference_steps>,
                 &set_field<S, &O::num_inference_steps, std::optional<std::uint32_t>>>(
      cls, "num_inference_steps", "");
  // Needs its own accessors instead of get_field because the stored type is a float and the Python
  // side uses a double.
  bind::property<&diffusion_guidance, &set_diffusion_guidance>(cls, "guidance_scale", "");
  // Read and written as enum members, so Python code never handles the number that is stored.
  bind::property<&diffusion_options_scheduler, &set_diffusion_options_scheduler>(cls, "scheduler",
                                                                                 "");
  bind::property<&get_path<S, &O::cache_dir>, &set_path<S, &O::cache_dir>>(cls, "cache_dir", "");
  bind::method<&diffusion_options_repr>(cls, "__repr__");
}

// The provider's settings are read-only and show effective values with defaults filled in, whereas
// the same names on DiffusionOptions show what was actually set, with None for an absent number.
void PyClass<PyDiffusionProvider>::declare(nb::class_<PyDiffusionProvider>& cls) {
  bind::constructor<&make_diffusion_provider>(cls, nb::kw_only(),
                                              nb::arg("options").none() = nb::none());
  bind::getter<&diffusion_width>(cls, "width", "Output width in pixels (512 unless configured).");
  bind::getter<&diffusion_height>(cls, "height",
                                  "Output height in pixels (512 unless configured).");
  bind::getter<&diffusion_steps>(cls, "num_inference_steps",
                                 "Denoising steps (20 unless configured).");
  bind::getter<&diffusion_provider_guidance>(cls, "guidance_scale",
                                             "Classifier-free guidance (7.5 unless configured).");
  // Has no fallback of its own: the scheduler always holds a value, either the caller's or the one
  // local::DiffusionOptions starts with.
  bind::getter<&diffusion_provider_scheduler>(cls, "scheduler", "The noise scheduler.");
  bind::method<&diffusion_generate_image>(cls, "generate_image", nb::arg("_request"),
                                          "Generate an image from a prompt (returns an "
                                          "ImageResult).");
  bind::method<&diffusion_repr>(cls, "__repr__");
}

}  // namespace vornex::py
