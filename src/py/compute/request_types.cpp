// The media request classes: keyword-only constructors, read-only properties and short reprs.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/additions.h"
#include "py/bind.h"
#include "py/compute/media_types.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {

namespace {

using OptStr = std::optional<std::string>;
using OptU32 = std::optional<std::uint32_t>;
using OptF32 = std::optional<float>;

/// `parameters`: None is JSON null; any other value goes through the outbound conversion (after the
/// other arguments), whose errors start with "parameters: ".
json::Value parameters_json(nb::handle parameters) {
  // None is tested before the conversion, so it never reaches `llm_json`. A caller who leaves
  // `parameters` out gets here with the default None, which makes leaving it out and passing None
  // the same thing.
  if (parameters.is_none()) return json::Value();
  // The second argument is the name the conversion puts in front of its error text, so it has to
  // match the Python keyword.
  return llm_json(parameters, "parameters");
}

// Builds the repr shared by the classes that show a single field. With "ImageRequest", "prompt"
// and the text a cat, it gives `ImageRequest(prompt=...)` with the quoted form of a cat in place
// of the dots. The names are plain literals from the callers and are not checked against the bound
// class or property.
std::string one_field_repr(const char* cls, const char* name, const std::string& text) {
  return std::string(cls) + "(" + name + "=" + quoted_form(text) + ")";
}

// --- constructors
// ---------------------------------------------------------------------------------

PyImageRequest make_image(std::string prompt, OptStr negative_prompt, OptU32 width, OptU32 height,
                          OptU32 num_images, OptStr model, nb::object parameters) {
  // The outer braces build the wrapper and the inner ones its `value`. The inner list is
  // positional, so it has to follow the field order of `llm::ImageRequest`. `width`, `height` and
  // `num_images` share one type, so swapping two of them would still compile and silently fill the
  // wrong fields.
  return {{std::move(prompt), std::move(negative_prompt), width, height, num_images,
           std::move(model), parameters_json(parameters)}};
}
// `scale` is a plain float, not an optional, because an upscale request has no default for it. The
// number is stored as given, with no range check in this function.
PyUpscaleRequest make_upscale(std::string image_url, float scale, OptStr model,
                              nb::object parameters) {
  return {{std::move(image_url), scale, std::move(model), parameters_json(parameters)}};
}
PyVideoRequest make_video(std::string prompt, OptStr image_url, OptF32 duration_seconds,
                          OptStr negative_prompt, OptU32 width, OptU32 height, OptStr model,
                          nb::object parameters) {
  // The order differs from the image request: `image_url` and `duration_seconds` come before
  // `negative_prompt`. Copying the list from `make_image` would put the negative prompt in the
  // `image_url` slot, and both are optional strings.
  return {{std::move(prompt), std::move(image_url), duration_seconds, std::move(negative_prompt),
           width, height, std::move(model), parameters_json(parameters)}};
}
PySpeechRequest make_speech(std::string text, OptStr voice, OptStr voice_url, OptStr language,
                            OptF32 speed, OptStr model, nb::object parameters) {
  // `voice`, `voice_url` and `language` are three optional strings in a row, so the compiler
  // cannot catch a mix-up between them. Both voice fields may be set at once, or neither; this
  // function does not choose between them.
  return {{std::move(text), std::move(voice), std::move(voice_url), std::move(language), speed,
           std::move(model), parameters_json(parameters)}};
}
PyMusicRequest make_music(std::string prompt, OptF32 duration_seconds, OptStr model,
                          nb::object parameters) {
  // Elements of a braced list are evaluated from left to right, so `parameters_json` runs last. If
  // it throws, no request is made, and the strings moved before it were this function's own
  // by-value arguments, so the caller loses nothing.
  return {{std::move(prompt), duration_seconds, std::move(model), parameters_json(parameters)}};
}
/// `diarize` is a bool; None is refused like any other object.
struct Diarize {
  // Being a type of its own, the flag is read through the `Extract<Diarize>` specialisation below,
  // which decides what counts as a bool. The functions here then unwrap it into the plain bool of
  // the request.
  bool value = false;
};
PyTranscriptionRequest make_transcription(std::string audio_url, OptStr language, Diarize diarize,
                                          OptStr model, nb::object parameters) {
  // The `std::nullopt` fills the `audio_source` slot, which sits between `audio_url` and
  // `language`. A request made by this constructor names its audio by URL alone; `from_file` is
  // the one that sets a source.
  return {{std::move(audio_url), std::nullopt, std::move(language), diarize.value, std::move(model),
           parameters_json(parameters)}};
}
// Fills a default-made request field by field instead of using a positional list, so `audio_url`
// keeps its default value. Nothing is opened or read here: a path to a file that does not exist is
// not noticed by this function.
PyTranscriptionRequest from_file(FsPathArg path, OptStr language, Diarize diarize, OptStr model) {
  llm::TranscriptionRequest r;
  r.audio_source = llm::source::File{std::move(path.path)};
  r.language = std::move(language);
  r.diarize = diarize.value;
  r.model = std::move(model);
  // This is an empty object, whereas the ordinary constructor stores JSON null when `parameters`
  // is left out. Code that reads the field has to cope with both forms.
  r.parameters = json::Value::object();
  return {std::move(r)};
}
/// The prompt of a 3D request may be left out (empty), but not given as None.
struct Prompt3D {
  // No value means the argument was left out; a value is the string the caller gave.
  std::optional<std::string> text;
};
PyThreeDRequest make_three_d(Prompt3D prompt, OptStr image_url, OptStr format, OptStr model,
                             nb::object parameters) {
  // The request holds a plain string, so a prompt that was left out becomes the fallback string
  // here. From this point on, the request cannot tell a missing prompt from a caller who passed
  // that same string.
  return {{prompt.text.value_or(""), std::move(image_url), std::move(format), std::move(model),
           parameters_json(parameters)}};
}
PyBackgroundRemovalRequest make_background(std::string image_url, OptStr model,
                                           nb::object parameters) {
  // The shortest of the positional lists: URL, model, then parameters, with the first two being a
  // required and an optional string.
  return {{std::move(image_url), std::move(model), parameters_json(parameters)}};
}
// Unlike the other constructors here, this one takes no `model`. The list of reference URLs is
// moved in as it is, and an empty list is not turned away by this function.
PyVoiceCloneRequest make_voice_clone(std::string name, std::vector<std::string> reference_urls,
                                     OptStr language, OptStr description, nb::object parameters) {
  return {{std::move(name), std::move(reference_urls), std::move(language), std::move(description),
           parameters_json(parameters)}};
}

// --- reprs
// -----------------------------------------------------------------------------------------

std::string image_repr(const PyImageRequest& s) {
  return one_field_repr("ImageRequest", "prompt", s.value.prompt);
}
std::string music_repr(const PyMusicRequest& s) {
  return one_field_repr("MusicRequest", "prompt", s.value.prompt);
}
std::string video_repr(const PyVideoRequest& s) {
  return one_field_repr("VideoRequest", "prompt", s.value.prompt);
}
std::string speech_repr(const PySpeechRequest& s) {
  // The field shown is `text`, since a speech request has no `prompt`.
  return one_field_repr("SpeechRequest", "text", s.value.text);
}
std::string three_d_repr(const PyThreeDRequest& s) {
  // A request made without a prompt prints the fallback string chosen in `make_three_d`, not an
  // ellipsis or None.
  return one_field_repr("ThreeDRequest", "prompt", s.value.prompt);
}
std::string upscale_repr(const PyUpscaleRequest& s) {
  // Shows both required fields, so it cannot use `one_field_repr`. The number goes through
  // `plain_f32` and is not quoted.
  return "UpscaleRequest(image_url=" + quoted_form(s.value.image_url) +
         ", scale=" + plain_f32(s.value.scale) + ")";
}
std::string voice_clone_repr(const PyVoiceCloneRequest& s) {
  // Builds the list by hand, quoting each URL. The opening bracket is written here and the closing
  // one in the return statement below.
  std::string urls = "[";
  for (std::size_t i = 0; i < s.value.reference_urls.size(); ++i) {
    // The separator goes before each element but the first: two URLs a and b give the quoted a, a
    // comma and a space, then the quoted b. An empty list skips the loop and ends up as `[]`.
    if (i > 0) urls += ", ";
    urls += quoted_form(s.value.reference_urls[i]);
  }
  return "VoiceCloneRequest(name=" + quoted_form(s.value.name) + ", reference_urls=" + urls + "])";
}
std::string transcription_repr(const PyTranscriptionRequest& s) {
  // Shows `audio_url` even for a request made by `from_file`, so the path of the local file does
  // not appear in the repr.
  return one_field_repr("TranscriptionRequest", "audio_url", s.value.audio_url);
}
std::string background_repr(const PyBackgroundRemovalRequest& s) {
  return one_field_repr("BackgroundRemovalRequest", "image_url", s.value.image_url);
}

// Marks an argument as accepting None, so that nanobind does not refuse it up front and the
// conversion of the parameter's own type decides. That is why required arguments use it too.
// Writing `= nb::none()` after the call adds a default and keeps the mark. nanobind keeps the name
// as a pointer, so pass string literals.
auto none_ok(const char* name) {
  return nb::arg(name).none();
}

}  // namespace

// Specialisations have to stand in the namespace of the template itself, hence the break in the
// unnamed namespace. They must also come before the `bind::constructor` calls below that use these
// parameter types.
template <>
struct Extract<Diarize> {
  static Diarize load(nb::handle h) { return {extract_bool(h)}; }
  // The wrapper is a single bool, so it is handed on by value.
  static Diarize pass(Diarize d) { return d; }
  // Names the Python type, so the wrapper struct stays out of the signature text.
  static std::string stub() { return "bool"; }
};

// Keeps three cases apart for `ThreeDRequest`: no prompt gives the ellipsis default and an empty
// `text`; `prompt="chair"` gives a `text` of chair; `prompt=None` goes to `extract_str` and is
// refused there. With None as the default, the first and last could not be told apart.
template <>
struct Extract<Prompt3D> {
  static Prompt3D load(nb::handle h) {
    // Ellipsis is a singleton, so comparing pointers is enough. A caller who writes `prompt=...`
    // literally is treated as having left the prompt out.
    if (h.ptr() == Py_Ellipsis) return {};  // the default: left out
    return {extract_str(h)};
  }
  // Moves the text out of the loaded value, so one loaded value can be passed on only once.
  static Prompt3D pass(Prompt3D& p) { return std::move(p); }
  static std::string stub() { return "str"; }
};

// Defines the `doc` member of one class; the `Py` prefix is pasted on, so `ImageRequest` stands
// for `PyClass<PyImageRequest>`.
#define VORNEX_DOC(Name, text) const char* const PyClass<Py##Name>::doc = text;

// The first line of the text, closed by `)` and the `--` line, is the form in which CPython looks
// for a text signature. The class name, argument names and defaults in it are typed by hand, so a
// change to a constructor below has to be repeated here.
VORNEX_DOC(ImageRequest,
           "ImageRequest(*, prompt, negative_prompt=None, width=None, height=None, "
           "num_images=None, model=None, parameters=None)\n--\n\n"
           "Typed wrapper for a text-to-image request.")
VORNEX_DOC(UpscaleRequest,
           "UpscaleRequest(*, image_url, scale, model=None, parameters=None)\n--\n\n"
           "Typed wrapper for an image upscale request.")
VORNEX_DOC(VideoRequest,
           "VideoRequest(*, prompt, image_url=None, duration_seconds=None, negative_prompt=None, "
           "width=None, height=None, model=None, parameters=None)\n--\n\n"
           "Typed wrapper for a video generation request.")
VORNEX_DOC(SpeechRequest,
           "SpeechRequest(*, text, voice=None, voice_url=None, language=None, speed=None, "
           "model=None, parameters=None)\n--\n\n"
           "Typed wrapper for a text-to-speech request.")
VORNEX_DOC(MusicRequest,
           "MusicRequest(*, prompt, duration_seconds=None, model=None, parameters=None)\n--\n\n"
           "Typed wrapper for a music/SFX generation request.")
VORNEX_DOC(TranscriptionRequest,
           "TranscriptionRequest(*, audio_url, language=None, diarize=False, model=None, "
           "parameters=None)\n--\n\n"
           "Typed wrapper for an audio transcription request.")
VORNEX_DOC(ThreeDRequest,
           "ThreeDRequest(*, prompt=..., image_url=None, format=None, model=None, "
           "parameters=None)\n--\n\n"
           "Typed wrapper for a 3D model generation request.")
VORNEX_DOC(BackgroundRemovalRequest,
           "BackgroundRemovalRequest(*, image_url, model=None, parameters=None)\n--\n\n"
           "Typed wrapper for a background removal request.")
VORNEX_DOC(VoiceCloneRequest,
           "VoiceCloneRequest(*, name, reference_urls, language=None, description=None, "
           "parameters=None)\n--\n\n"
           "Typed wrapper for a voice cloning request.\n\n"
           "No Vornex-shipped provider implements voice cloning natively; this\n"
           "request type exists to be used by user-defined [`CustomProvider`]s\n"
           "that wrap services like ElevenLabs.")

void PyClass<PyImageRequest>::declare(nb::class_<PyImageRequest>& cls) {
  using W = PyImageRequest;
  using R = llm::ImageRequest;
  // The arguments are matched to the parameters of `make_image` by position, so the two orders
  // must agree; exchanging `width` and `height` here would compile and cross the values.
  // `nb::kw_only()` is a marker, not an argument, and makes the names after it keyword-only.
  // `prompt` has no default and is therefore required.
  bind::constructor<&make_image>(cls, nb::kw_only(), none_ok("prompt"),
                                 none_ok("negative_prompt") = nb::none(),
                                 none_ok("width") = nb::none(), none_ok("height") = nb::none(),
                                 none_ok("num_images") = nb::none(), none_ok("model") = nb::none(),
                                 none_ok("parameters") = nb::none());
  // Each property is given as two member pointers: from the wrapper to its `value`, then to the
  // field. `parameters` gets no property in this class or the other request classes, so Python can
  // set it but not read it back.
  bind::field<&W::value, &R::prompt>(cls, "prompt", "");
  bind::field<&W::value, &R::negative_prompt>(cls, "negative_prompt", "");
  bind::field<&W::value, &R::width>(cls, "width", "");
  bind::field<&W::value, &R::height>(cls, "height", "");
  bind::field<&W::value, &R::num_images>(cls, "num_images", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &image_repr);
}

void PyClass<PyUpscaleRequest>::declare(nb::class_<PyUpscaleRequest>& cls) {
  using W = PyUpscaleRequest;
  using R = llm::UpscaleRequest;
  // `image_url` and `scale` are both required. None for `scale` passes the argument mark and is
  // left to the float conversion.
  bind::constructor<&make_upscale>(cls, nb::kw_only(), none_ok("image_url"), none_ok("scale"),
                                   none_ok("model") = nb::none(),
                                   none_ok("parameters") = nb::none());
  bind::field<&W::value, &R::image_url>(cls, "image_url", "");
  bind::field<&W::value, &R::scale>(cls, "scale", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &upscale_repr);
}

void PyClass<PyVideoRequest>::declare(nb::class_<PyVideoRequest>& cls) {
  using W = PyVideoRequest;
  using R = llm::VideoRequest;
  // Follows the parameter order of `make_video`, with `duration_seconds` ahead of
  // `negative_prompt`, not the order used for images.
  bind::constructor<&make_video>(
      cls, nb::kw_only(), none_ok("prompt"), none_ok("image_url") = nb::none(),
      none_ok("duration_seconds") = nb::none(), none_ok("negative_prompt") = nb::none(),
      none_ok("width") = nb::none(), none_ok("height") = nb::none(), none_ok("model") = nb::none(),
      none_ok("parameters") = nb::none());
  bind::field<&W::value, &R::prompt>(cls, "prompt", "");
  bind::field<&W::value, &R::image_url>(cls, "image_url", "");
  bind::field<&W::value, &R::duration_seconds>(cls, "duration_seconds", "");
  bind::field<&W::value, &R::negative_prompt>(cls, "negative_prompt", "");
  bind::field<&W::value, &R::width>(cls, "width", "");
  bind::field<&W::value, &R::height>(cls, "height", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &video_repr);
}

void PyClass<PySpeechRequest>::declare(nb::class_<PySpeechRequest>& cls) {
  using W = PySpeechRequest;
  using R = llm::SpeechRequest;
  // Only `text` is required; the names must stay in the order of `make_speech`, whose three string
  // options after it are interchangeable to the compiler.
  bind::constructor<&make_speech>(cls, nb::kw_only(), none_ok("text"),
                                  none_ok("voice") = nb::none(), none_ok("voice_url") = nb::none(),
                                  none_ok("language") = nb::none(), none_ok("speed") = nb::none(),
                                  none_ok("model") = nb::none(),
                                  none_ok("parameters") = nb::none());
  bind::field<&W::value, &R::text>(cls, "text", "");
  bind::field<&W::value, &R::voice>(cls, "voice", "");
  bind::field<&W::value, &R::voice_url>(cls, "voice_url", "");
  bind::field<&W::value, &R::language>(cls, "language", "");
  bind::field<&W::value, &R::speed>(cls, "speed", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &speech_repr);
}

void PyClass<PyMusicRequest>::declare(nb::class_<PyMusicRequest>& cls) {
  using W = PyMusicRequest;
  using R = llm::MusicRequest;
  bind::constructor<&make_music>(cls, nb::kw_only(), none_ok("prompt"),
                                 none_ok("duration_seconds") = nb::none(),
                                 none_ok("model") = nb::none(), none_ok("parameters") = nb::none());
  bind::field<&W::value, &R::prompt>(cls, "prompt", "");
  bind::field<&W::value, &R::duration_seconds>(cls, "duration_seconds", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &music_repr);
}

void PyClass<PyTranscriptionRequest>::declare(nb::class_<PyTranscriptionRequest>& cls) {
  using W = PyTranscriptionRequest;
  using R = llm::TranscriptionRequest;
  // nanobind turns a default into a Python object when the method is defined, so `diarize` has a
  // plain bool as its default, not a `Diarize`.
  bind::constructor<&make_transcription>(cls, nb::kw_only(), none_ok("audio_url"),
                                         none_ok("language") = nb::none(),
                                         none_ok("diarize") = false, none_ok("model") = nb::none(),
                                         none_ok("parameters") = nb::none());
  // `audio_source` has no property, so a request from `from_file` does not show its path through
  // these fields.
  bind::field<&W::value, &R::audio_url>(cls, "audio_url", "");
  bind::field<&W::value, &R::language>(cls, "language", "");
  bind::field<&W::value, &R::diarize>(cls, "diarize", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  // `path` stands before `nb::kw_only()`, so it may be given by position, as in
  // `from_file("audio.wav")`; the options after it need their names. There is no `parameters`
  // argument here.
  bind::static_method<&from_file>(
      cls, "from_file", nb::arg("path").none(), nb::kw_only(), none_ok("language") = nb::none(),
      none_ok("diarize") = false, none_ok("model") = nb::none(),
      "Create a transcription request from a local file path.\n\n"
      "The preferred constructor for local backends like whisper.cpp that read audio\n"
      "directly from disk: it sets `audio_source` to a file source and leaves\n"
      "`audio_url` empty.\n\n"
      "Args:\n"
      "    path: Absolute or relative path to a local audio file\n"
      "        (16-bit PCM mono 16 kHz WAV for whisper.cpp).\n"
      "    language: Optional ISO 639-1 language hint (e.g. \"en\").\n"
      "    diarize: Enable speaker diarization (provider-dependent).\n"
      "    model: Optional provider-specific model override.\n\n"
      "Example:\n"
      "    >>> req = TranscriptionRequest.from_file(\"audio.wav\")\n"
      "    >>> req = TranscriptionRequest.from_file(\"audio.wav\", language=\"en\")");
  cls.def("__repr__", &transcription_repr);
}

void PyClass<PyThreeDRequest>::declare(nb::class_<PyThreeDRequest>& cls) {
  using W = PyThreeDRequest;
  using R = llm::ThreeDRequest;
  // The ellipsis default is what `Extract<Prompt3D>` recognises as left out. Changing it to None
  // would make a call without a prompt fail in the string conversion.
  bind::constructor<&make_three_d>(cls, nb::kw_only(), none_ok("prompt") = nb::ellipsis(),
                                   none_ok("image_url") = nb::none(),
                                   none_ok("format") = nb::none(), none_ok("model") = nb::none(),
                                   none_ok("parameters") = nb::none());
  // Reads as a string even when no prompt was given, because `make_three_d` has already replaced
  // the missing value.
  bind::field<&W::value, &R::prompt>(cls, "prompt", "");
  bind::field<&W::value, &R::image_url>(cls, "image_url", "");
  bind::field<&W::value, &R::format>(cls, "format", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &three_d_repr);
}

void PyClass<PyBackgroundRemovalRequest>::declare(nb::class_<PyBackgroundRemovalRequest>& cls) {
  using W = PyBackgroundRemovalRequest;
  using R = llm::BackgroundRemovalRequest;
  bind::constructor<&make_background>(cls, nb::kw_only(), none_ok("image_url"),
                                      none_ok("model") = nb::none(),
                                      none_ok("parameters") = nb::none());
  bind::field<&W::value, &R::image_url>(cls, "image_url", "");
  bind::field<&W::value, &R::model>(cls, "model", "");
  cls.def("__repr__", &background_repr);
}

void PyClass<PyVoiceCloneRequest>::declare(nb::class_<PyVoiceCloneRequest>& cls) {
  using W = PyVoiceCloneRequest;
  using R = llm::VoiceCloneRequest;
  // `name` and `reference_urls` have no default, so a call without either is refused.
  bind::constructor<&make_voice_clone>(cls, nb::kw_only(), none_ok("name"),
                                       none_ok("reference_urls"), none_ok("language") = nb::none(),
                                       none_ok("description") = nb::none(),
                                       none_ok("parameters") = nb::none());
  bind::field<&W::value, &R::name>(cls, "name", "");
  bind::field<&W::value, &R::reference_urls>(cls, "reference_urls", "");
  bind::field<&W::value, &R::language>(cls, "language", "");
  bind::field<&W::value, &R::description>(cls, "description", "");
  cls.def("__repr__", &voice_clone_repr);
}

namespace {

// The initialiser is run for its effect when the binary is loaded; the bool just gives it a place
// to run. The entries hold function addresses, so building the list creates no Python class. A new
// request class needs its own entry here, under the name used in its doc signature and repr.
const bool registered = register_additions({
    {"ImageRequest", &class_getter<PyImageRequest>},
    {"UpscaleRequest", &class_getter<PyUpscaleRequest>},
    {"VideoRequest", &class_getter<PyVideoRequest>},
    {"SpeechRequest", &class_getter<PySpeechRequest>},
    {"MusicRequest", &class_getter<PyMusicRequest>},
    {"TranscriptionRequest", &class_getter<PyTranscriptionRequest>},
    {"ThreeDRequest", &class_getter<PyThreeDRequest>},
    {"BackgroundRemovalRequest", &class_getter<PyBackgroundRemovalRequest>},
    {"VoiceCloneRequest", &class_getter<PyVoiceCloneRequest>},
});

}  // namespace

}  // namespace vornex::py
