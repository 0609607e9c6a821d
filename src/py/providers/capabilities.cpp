// The capability provider bases (TTSProvider ... BackgroundRemovalProvider), which Python code
// subclasses to write media providers of its own, and Transcription, which is also backed by the
// rez service or a local engine.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "llm/compute.h"
#include "providers/rez/provider.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/compute/media_types.h"
#include "py/llm/model_info.h"
#include "py/llm_glue.h"
#include "py/local/whisper.h"
#include "py/models/loop_call.h"
#include "py/providers/rez.h"

namespace vornex::py {

namespace {

/// What `__init__` configures: the four settings a capability base keeps.
struct CapabilityConfig {
  // An empty optional means that the argument was omitted or None, and the capability getters pass
  // it on as None.
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<llm::ModelPricing> pricing;  // stored, exposed by no property
  // Unsigned, so a negative Python int cannot be loaded into it.
  std::optional<std::uint64_t> vram_estimate_bytes;
};

}  // namespace

/// One class per capability, told apart by `Cap`, an index into the capability table.
template <int Cap>
struct PyCapabilityProvider : Borrowable {
  // Empty after `__new__` and filled by `__init__`, so a subclass that never calls the base
  // `__init__` reads None from all three properties.
  CapabilityConfig config;
};

// Works in two modes. With an engine set, the id and `transcribe` come from the engine; without
// one, the id comes from `config` and a subclass has to supply `transcribe`.
struct PyTranscription : Borrowable {
  CapabilityConfig config;
  std::shared_ptr<llm::TranscriptionProvider> engine;  // set by `rez` and `whispercpp` only
};

namespace {

// The values index `kNames` and `kDocs`, and `kCapCount` sizes both. A new capability goes before
// `kCapCount` and also needs an entry in each array, a branch in `declare` and a row in the
// registration table.
enum Cap { kTts, kMusic, kImage, kVideo, kVoice, kThreeD, kBackground, kCapCount };

// Must follow the order of the enum: `kVideo` is 3 and picks "VideoProvider". A missing entry
// would leave a null pointer in the last slot.
constexpr std::array<const char*, kCapCount> kNames{"TTSProvider",
                                                    "MusicProvider",
                                                    "ImageProvider",
                                                    "VideoProvider",
                                                    "VoiceProvider",
                                                    "ThreeDProvider",
                                                    "BackgroundRemovalProvider"};
// Follows the enum order as well. Adjacent literals are joined, so only the commas separate
// entries: dropping one merges two texts and shifts those after it. Python takes the part before
// `--` as the class signature.
constexpr std::array<const char*, kCapCount> kDocs{
    "TTSProvider(*_args, **_kwargs)\n--\n\nBase class for text-to-speech providers.\n\n"
    "Subclass and override ``text_to_speech()`` to implement a custom TTS backend.",
    "MusicProvider(*_args, **_kwargs)\n--\n\nBase class for music generation providers.\n\n"
    "Subclass and override ``generate_music()`` and ``generate_sfx()`` to\nimplement a custom "
    "music/SFX backend.",
    "ImageProvider(*_args, **_kwargs)\n--\n\nBase class for image generation providers.\n\n"
    "Subclass and override ``generate_image()`` and ``upscale_image()`` to\nimplement a custom "
    "image backend.",
    "VideoProvider(*_args, **_kwargs)\n--\n\nBase class for video generation providers.\n\n"
    "Subclass and override ``text_to_video()`` and ``image_to_video()`` to\nimplement a custom "
    "video backend.",
    "VoiceProvider(*_args, **_kwargs)\n--\n\nBase class for voice cloning providers.\n\n"
    "Subclass and override ``clone_voice()``, ``list_voices()``, and\n``delete_voice()`` to "
    "implement a custom "
    "voice-cloning backend.",
    "ThreeDProvider(*_args, **_kwargs)\n--\n\nBase class for 3D model generation providers.\n\n"
    "Subclass and override ``generate_3d()`` to implement a custom 3D backend.",
    "BackgroundRemovalProvider(*_args, **_kwargs)\n--\n\nBase class for background removal "
    "providers.\n\n"
    "Subclass and override ``remove_background()`` to implement a custom\nbackground-removal "
    "backend."};

// Takes arguments that are already converted and only unwraps the pricing into the engine's type;
// an absent pricing stays empty.
CapabilityConfig config_of(std::optional<std::string> provider_id,
                           std::optional<std::string> base_url,
                           std::optional<PyModelPricing> pricing,
                           std::optional<std::uint64_t> vram) {
  CapabilityConfig c;
  c.provider_id = std::move(provider_id);
  c.base_url = std::move(base_url);
  if (pricing) c.pricing = pricing->value;
  c.vram_estimate_bytes = vram;
  return c;
}

/// Reads the four `__init__` arguments, in order, each failure naming its argument.
CapabilityConfig init_arguments(nb::handle provider_id, nb::handle base_url, nb::handle pricing,
                                nb::handle vram) {
  using bind::detail::load_param;
  // Separate statements fix the order. Nested in the `config_of` call, the loads could run in any
  // order, and with two bad arguments it would be uncertain which one is named. As written, a bad
  // `provider_id` is reported ahead of a bad `pricing`.
  auto id = load_param<std::optional<std::string>>(provider_id, "provider_id");
  auto url = load_param<std::optional<std::string>>(base_url, "base_url");
  auto price = load_param<std::optional<PyModelPricing>>(pricing, "pricing");
  auto bytes = load_param<std::optional<std::uint64_t>>(vram, "vram_estimate_bytes");
  return config_of(std::move(id), std::move(url), std::move(price), bytes);
}

/// The record of `self`, built empty first when the class was called directly (the binding's fast
/// path runs `__init__` on an instance that `__new__` never saw).
template <class T>
T& downcast_or_build(nb::handle self) {
  PyObject* type = lazy_type_object<T>();
  // The lookup hands back null with the Python exception already set, and this passes that
  // exception on.
  if (type == nullptr) throw nb::python_error();
  // Accepts subclasses too. The check must come before `inst_ptr`, which does not verify the type
  // and would give a pointer into an unrelated object.
  if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(type)))
    raise_type_error(self, PyClass<T>::name);
  if (!nb::inst_ready(self)) {
    // Constructs the value in the storage inside the Python object. It is marked ready only
    // afterwards, because that mark lets nanobind use the value and destroy it with the object.
    new (nb::inst_ptr<T>(self)) T();
    nb::inst_mark_ready(self);
  }
  return *nb::inst_ptr<T>(self);
}

/// `__new__` accepts anything, so that a subclass may give its `__init__` any signature; the
/// configuration starts empty.
template <class T>
nb::object accepting_new(nb::handle cls, nb::args, nb::kwargs) {
  // The extra arguments are unnamed and ignored; they reach the subclass's own `__init__`, which
  // decides what to pass on.
  return new_class_object(T{}, cls);
}

/// Installs `__new__` outside the binding's constructor fast path and `__init__`, which configures
/// (building the instance first when the class was called directly and `__new__` was skipped).
template <class T, class Init>
void declare_construction(nb::class_<T>& cls, Init init) {
  // A built-in function, as for classes written in C: the class's own text signature is then
  // what `inspect.signature` reports.
  nb::object new_fn =
      bind::detail::builtin_function(nb::cpp_function(&accepting_new<T>, nb::name("__new__")),
                                     "__new__", "__new__(cls, /, *_args, **_kwargs)", nullptr);
  // Python turns a `__new__` written in a class body into a static method by itself, but not one
  // assigned to the class later, so it is wrapped by hand.
  nb::object new_static = nb::steal(PyStaticMethod_New(new_fn.ptr()));
  if (!new_static.is_valid() || PyObject_SetAttrString(cls.ptr(), "__new__", new_static.ptr()) < 0)
    throw nb::python_error();
  // `self` is a bare handle because the instance may not hold a T yet; `downcast_or_build` sorts
  // that out. The arguments are bare handles too, so `init_arguments` does the loading and words
  // the errors.
  cls.def(
      "__init__",
      [init](nb::handle self, nb::handle provider_id, nb::handle base_url, nb::handle pricing,
             nb::handle vram) {
        // Loaded before the instance is touched, so a refused argument leaves an earlier
        // configuration as it was.
        CapabilityConfig config = init_arguments(provider_id, base_url, pricing, vram);
        T& record = downcast_or_build<T>(self);
        // Held while `init` writes to the record, and released when the lambda ends.
        ExclusiveRef<T> ref(record);
        init(ref.get(), std::move(config));
      },
      nb::kw_only(), nb::arg("provider_id").none() = nb::none(),
      nb::arg("base_url").none() = nb::none(), nb::arg("pricing").none() = nb::none(),
      nb::arg("vram_estimate_bytes").none() = nb::none(),
      "Subclass-friendly `__init__`: configures the provider id, base URL, pricing and VRAM "
      "estimate.");
}

}  // namespace

template <int C>
struct PyClass<PyCapabilityProvider<C>> {
  // An index outside the table is not a constant expression, so a wrong C fails to compile here.
  static constexpr const char* name = kNames[C];
  static constexpr bool subclassable = true;
  static constexpr const char* doc = kDocs[C];
  static void declare(nb::class_<PyCapabilityProvider<C>>& cls);
};

template <>
struct PyClass<PyTranscription> {
  static constexpr const char* name = "Transcription";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "Transcription(*_args, **_kwargs)\n--\n\n"
      "An audio transcription provider.\n\n"
      "Use the static constructor methods to create a transcriber for a specific\n"
      "provider, then call :meth:`transcribe` to convert audio to text.\n\n"
      "Example::\n\n"
      "    local = Transcription.whispercpp(options=WhisperOptions(model=WhisperModel.Base))\n"
      "    result = await local.transcribe(TranscriptionRequest.from_file(\"clip.wav\"))\n"
      "    print(result.text)\n\n"
      "    remote = Transcription.rez()\n"
      "    result = await "
      "remote.transcribe(TranscriptionRequest(audio_url=\"https://example.com/a.mp3\"))\n"
      "    print(result.text)\n";
  static void declare(nb::class_<PyTranscription>& cls);
};

namespace {

// Shared by the seven capability classes. Transcription keeps a config as well but binds
// `transcription_id` in place of this getter, since its id may come from an engine.
template <class T>
std::optional<std::string> get_provider_id(const T& self) {
  return self.config.provider_id;
}
template <class T>
std::optional<std::string> get_base_url(const T& self) {
  return self.config.base_url;
}
template <class T>
std::optional<std::uint64_t> get_vram(const T& self) {
  return self.config.vram_estimate_bytes;
}

/// The base method of one operation: checks its argument, then says a subclass must supply it.
template <int C, const char* Method, class Request>
void not_overridden(const PyCapabilityProvider<C>&, const Request&) {
  // For `kUpscaleImage` the text is "subclass must override upscale_image()". A Python override
  // hides this method, so it runs only when there is none or when the override calls up to the
  // base.
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + Method + "()");
}
// The variant for an operation without a request argument, used for `list_voices`.
template <int C, const char* Method>
void not_overridden_bare(const PyCapabilityProvider<C>&) {
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + Method + "()");
}

// Named arrays are needed because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char kTextToSpeech[] = "text_to_speech";
constexpr char kGenerateMusic[] = "generate_music";
constexpr char kGenerateSfx[] = "generate_sfx";
constexpr char kGenerateImage[] = "generate_image";
constexpr char kUpscaleImage[] = "upscale_image";
constexpr char kTextToVideo[] = "text_to_video";
constexpr char kImageToVideo[] = "image_to_video";
constexpr char kCloneVoice[] = "clone_voice";
constexpr char kListVoices[] = "list_voices";
constexpr char kDeleteVoice[] = "delete_voice";
constexpr char kGenerate3d[] = "generate_3d";
constexpr char kRemoveBackground[] = "remove_background";

// Binds one operation. `Method` supplies both the Python name and the name in the error text, so
// the two cannot drift apart.
template <int C, const char* Method, class Request>
void operation(nb::class_<PyCapabilityProvider<C>>& cls, const char* doc,
               const char* param = "request") {
  // `param` is the keyword that Python callers use; `delete_voice` passes "voice" because it takes
  // a handle and not a request.
  bind::method<&not_overridden<C, Method, Request>>(cls, Method, nb::arg(param), doc);
}

// --- Transcription
// --------------------------------------------------------------------------------------

std::string transcription_id(const PyTranscription& self) {
  // The engine's own id wins. Otherwise the configured one is used, with a fallback that keeps the
  // result a str, unlike the optional id of the capability classes.
  if (self.engine) return self.engine->provider_id();
  return self.config.provider_id.value_or("");
}

std::string transcription_repr(const PyTranscription& self) {
  return "Transcription(provider_id='" + transcription_id(self) + "')";
}

using TranscribeResult = std::expected<PyTranscriptionResult, llm::VornexError>;

// The coroutine holds its own share of the engine, so the engine stays alive even if the Python
// object is released while the request is running.
rt::awaitable<TranscribeResult> transcribe_body(std::shared_ptr<llm::TranscriptionProvider> engine,
                                                llm::TranscriptionRequest request) {
  llm::Result<llm::TranscriptionResult> out = co_await engine->transcribe(std::move(request));
  // The engine error is passed on unconverted as the error half of `TranscribeResult`, whereas
  // `extract_body` builds a Python error itself.
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return PyTranscriptionResult{std::move(*out)};
}

Awaitable<TranscribeResult> transcribe(const PyTranscription& self,
                                       PyTranscriptionRequest request) {
  // Reached for an instance made through the constructor when no subclass overrides the method. It
  // is raised by the call itself, before there is anything to await.
  if (!self.engine) raise_py(PyExc_NotImplementedError, "subclass must override transcribe()");
  // The loop context is taken during the call, and the engine pointer is copied rather than moved,
  // so the same object can transcribe again.
  return {with_loop_context(running_loop_context(),
                            transcribe_body(self.engine, std::move(request.value)))};
}

// Builds the engine at once, so options that the service client refuses raise here and not at the
// first `transcribe`. `config` stays empty, and the id is the engine's.
PyTranscription rez(std::optional<PyRezOptions> options) {
  auto built = providers::rez::RezProvider::create(engine_rez_options(options));
  if (!built) llm_error_to_py_err(built.error()).raise();
  PyTranscription out;
  out.engine = std::move(*built);
  return out;
}

PyTranscription whispercpp(std::optional<PyWhisperOptions> options) {
  auto made = make_whisper_engine(options);
  // The factory reports a refused record as a plain RuntimeError, unlike WhisperCppProvider.
  if (!made) PendingError::builtin(PyExc_RuntimeError, made.error().display()).raise();
  // From here on the object behaves like one made by `rez`; only the engine behind it differs.
  PyTranscription out;
  out.engine = std::move(*made);
  return out;
}

}  // namespace

template <int C>
void PyClass<PyCapabilityProvider<C>>::declare(nb::class_<PyCapabilityProvider<C>>& cls) {
  using T = PyCapabilityProvider<C>;
  // Each `__init__` call replaces the whole configuration: after one with `provider_id="a"`, a
  // second without arguments sets the id back to None.
  declare_construction(cls,
                       [](T& self, CapabilityConfig config) { self.config = std::move(config); });
  bind::getter<&get_provider_id<T>>(cls, "provider_id", "The provider identifier.");
  bind::getter<&get_base_url<T>>(cls, "base_url", "The base URL, if set.");
  bind::getter<&get_vram<T>>(cls, "vram_estimate_bytes",
                             "Estimated VRAM footprint in bytes, if set.");
  // Just one branch is compiled for each C. The final `else` stands for `kBackground`, so a new
  // capability without a branch of its own would end up there and gain `remove_background`.
  if constexpr (C == kTts) {
    operation<C, kTextToSpeech, PySpeechRequest>(cls, "Synthesize speech from text.");
  } else if constexpr (C == kMusic) {
    operation<C, kGenerateMusic, PyMusicRequest>(cls, "Generate music from a prompt.");
    // Sound effects take the same request type as music, and the two video operations likewise
    // share one type.
    operation<C, kGenerateSfx, PyMusicRequest>(cls, "Generate a sound effect from a prompt.");
  } else if constexpr (C == kImage) {
    operation<C, kGenerateImage, PyImageRequest>(cls, "Generate an image from a prompt.");
    operation<C, kUpscaleImage, PyUpscaleRequest>(cls, "Upscale an existing image.");
  } else if constexpr (C == kVideo) {
    operation<C, kTextToVideo, PyVideoRequest>(cls, "Generate a video from a text prompt.");
    operation<C, kImageToVideo, PyVideoRequest>(cls,
                                                "Generate a video from an image (image-to-video).");
  } else if constexpr (C == kVoice) {
    operation<C, kCloneVoice, PyVoiceCloneRequest>(cls, "Clone a voice from audio samples.");
    bind::method<&not_overridden_bare<C, kListVoices>>(cls, kListVoices,
                                                       "List all available voices.");
    operation<C, kDeleteVoice, PyVoiceHandle>(cls, "Delete a previously-cloned voice.", "voice");
  } else if constexpr (C == kThreeD) {
    operation<C, kGenerate3d, PyThreeDRequest>(cls, "Generate a 3D model from a prompt or image.");
  } else {
    operation<C, kRemoveBackground, PyBackgroundRemovalRequest>(
        cls, "Remove the background from an image.");
  }
}

void PyClass<PyTranscription>::declare(nb::class_<PyTranscription>& cls) {
  // An instance built by `rez` or `whispercpp` keeps its engine: the arguments are still checked,
  // then dropped.
  declare_construction(cls, [](PyTranscription& self, CapabilityConfig config) {
    // For example, calling `__init__(provider_id="x")` on the result of `Transcription.rez()`
    // still leaves `provider_id` reporting the engine's id.
    if (!self.engine) self.config = std::move(config);
  });
  // The only setting bound as a property here: `base_url` and `vram_estimate_bytes` are accepted
  // by `__init__`, but this class offers no getter for them.
  bind::getter<&transcription_id>(
      cls, "provider_id", "Get the provider identifier (for example \"rez\" or \"whispercpp\").");
  // A static method is not told which class it was called on, so calling it through a subclass
  // still builds a plain Transcription, without the subclass's overrides.
  bind::static_method<&rez>(
      cls, "rez", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a transcription provider for the rez service.\n\n"
      "Needs a rez API key in ``options.api_key`` or the ``REZ_KEY`` environment\n"
      "variable; supports remote audio URLs.\n\n"
      "Args:\n"
      "    options: Optional `RezOptions` for endpoint, enterprise tier and modality\n"
      "        auto-routing.");
  bind::static_method<&whispercpp>(
      cls, "whispercpp", nb::kw_only(), nb::arg("options").none() = nb::none(),
      "Create a local whisper.cpp transcription provider.\n\n"
      "Runs transcription entirely on-device from a local audio file. The whisper.cpp\n"
      "engine is not part of this build: requests are checked, then answered that the\n"
      "engine is not available (ProviderError).\n\n"
      "Args:\n"
      "    options: Optional `WhisperOptions` (model size, device, language).");
  bind::method<&transcribe>(cls, "transcribe", nb::arg("request"),
                            "Transcribe an audio clip to text.\n\n"
                            "Args:\n"
                            "    request: A :class:`TranscriptionRequest` (use\n"
                            "        :meth:`TranscriptionRequest.from_file` for local backends\n"
                            "        like whisper.cpp).\n\n"
                            "Returns:\n"
                            "    A :class:`TranscriptionResult` with ``text``, ``segments``,\n"
                            "    ``language``, ``timing``, ``cost``, and ``metadata``.");
  bind::method<&transcription_repr>(cls, "__repr__");
}

namespace {
// The capability rows take their names from `kNames`, the array `PyClass` uses as well, so the
// registered name and the class name stay the same. "Transcription" is written out and has to
// match its `PyClass` by hand.
const bool registered = register_additions({
    {kNames[kTts], &class_getter<PyCapabilityProvider<kTts>>},
    {kNames[kMusic], &class_getter<PyCapabilityProvider<kMusic>>},
    {kNames[kImage], &class_getter<PyCapabilityProvider<kImage>>},
    {kNames[kVideo], &class_getter<PyCapabilityProvider<kVideo>>},
    {kNames[kVoice], &class_getter<PyCapabilityProvider<kVoice>>},
    {kNames[kThreeD], &class_getter<PyCapabilityProvider<kThreeD>>},
    {kNames[kBackground], &class_getter<PyCapabilityProvider<kBackground>>},
    {"Transcription", &class_getter<PyTranscription>},
});
}  // namespace

}  // namespace vornex::py
