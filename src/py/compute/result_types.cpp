// The media result classes and `VoiceHandle`: read-only views whose every read builds new objects.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "py/additions.h"
#include "py/bind.h"
#include "py/compute/media_types.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"
#include "py/llm/generated_media.h"
#include "py/llm/response.h"
#include "py/llm/transcription.h"

namespace vornex::py {
namespace {

using OptStr = std::optional<std::string>;

// Works for any wrapper whose `value` has a `timing`, and wraps it in a new Python-facing object
// on each read.
template <typename W>
PyRequestTiming timing(const W& self) {
  return {self.value.timing};
}
template <typename W>
std::optional<double> cost(const W& self) {
  // An empty optional means that no cost was reported, which is different from a reported cost of
  // 0.
  return self.value.cost;
}
template <typename W>
nb::object metadata(const W& self) {
  // The JSON is converted again on each read, so changing the returned dict does not change the
  // result. `VoiceHandle` uses this getter too.
  return json_to_py(self.value.metadata, Markers::Plain);
}
// Each media result keeps its items in a differently named field, so each has its own small
// getter. The element type has to be spelled out for `py_generated_media`, as it is the type to
// convert into.
std::vector<PyGeneratedImage> images(const PyImageResult& self) {
  return py_generated_media<PyGeneratedImage>(self.value.images);
}
std::vector<PyGeneratedVideo> videos(const PyVideoResult& self) {
  return py_generated_media<PyGeneratedVideo>(self.value.videos);
}
std::vector<PyGeneratedAudio> audio(const PyAudioResult& self) {
  return py_generated_media<PyGeneratedAudio>(self.value.audio);
}
std::vector<PyGenerated3DModel> models(const PyThreeDResult& self) {
  return py_generated_media<PyGenerated3DModel>(self.value.models);
}
std::vector<PyTranscriptionSegment> segments(const PyTranscriptionResult& self) {
  std::vector<PyTranscriptionSegment> out;
  // The final size is known, so one allocation is enough. With no segments the loop does nothing
  // and Python sees an empty list, not None.
  out.reserve(self.value.segments.size());
  for (const llm::TranscriptionSegment& s : self.value.segments) out.push_back({s});
  return out;
}

/// The common tail of the five results: timing, cost and metadata.
template <typename W, typename Class>
void declare_common(Class& cls) {
  // `W` has to be named by the caller, because it appears only in the body and cannot be deduced
  // from `cls`. It selects the getter instances bound here.
  bind::getter<&timing<W>>(cls, "timing", "Request timing breakdown.");
  bind::getter<&cost<W>>(cls, "cost", "Cost in USD, if reported by the provider.");
  bind::getter<&metadata<W>>(cls, "metadata", "Arbitrary provider-specific metadata (as a dict).");
}

/// The results show nothing of their content.
template <typename W>
void fixed_repr(nb::class_<W>& cls) {
  // Each `W` is a separate instance of this template with its own static text, built once: a class
  // named ImageResult gives `ImageResult(...)`. Being static, the text can be used by the lambda
  // without a capture.
  static const std::string text = std::string(PyClass<W>::name) + "(...)";
  cls.def("__repr__", [](const W&) { return text; });
}

// --- VoiceHandle
// ------------------------------------------------------------------------------------

/// `metadata`: None (or left out) is an empty object; any other value goes through the outbound
/// conversion, whose errors start with "metadata: ".
PyVoiceHandle make_voice(std::string id, std::string name, std::string provider, OptStr language,
                         OptStr description, nb::object metadata) {
  // Differs from the `parameters` of a request, where None becomes JSON null: here the `metadata`
  // property gives an empty dict for a handle made without any.
  json::Value meta = metadata.is_none() ? json::Value::object() : llm_json(metadata, "metadata");
  // The list is positional, and `id`, `name` and `provider` are three plain strings in a row, so a
  // swapped pair would compile and store the wrong identifier.
  return {{std::move(id), std::move(name), std::move(provider), std::move(language),
           std::move(description), std::move(meta)}};
}

// Shows the three required fields and leaves out language, description and metadata, so two
// handles that differ only in those print alike.
std::string voice_repr(const PyVoiceHandle& self) {
  return "VoiceHandle(id=" + quoted_form(self.value.id) + ", name=" + quoted_form(self.value.name) +
         ", provider=" + quoted_form(self.value.provider) + ")";
}

}  // namespace

#define VORNEX_DOC(Name, text) const char* const PyClass<Py##Name>::doc = text;
// The five results carry no signature line, as their `declare` functions bind no constructor;
// `VoiceHandle` has both.
VORNEX_DOC(ImageResult, "Result of an image generation or upscale operation.")
VORNEX_DOC(VideoResult, "Result of a video generation operation.")
VORNEX_DOC(AudioResult, "Result of an audio generation or TTS operation.")
VORNEX_DOC(ThreeDResult, "Result of a 3D model generation operation.")
VORNEX_DOC(TranscriptionResult, "Result of a transcription operation.")
VORNEX_DOC(VoiceHandle,
           "VoiceHandle(*, id, name, provider, language=None, description=None, "
           "metadata=None)\n--\n\n"
           "A persisted voice identifier returned by a voice-cloning provider.\n\n"
           "Unlike the other result types of this module, a ``VoiceHandle`` is both produced by\n"
           "provider methods (``clone_voice``, ``list_voices``) and passed back into provider\n"
           "methods (``delete_voice``), so it can be constructed from Python.\n\n"
           "Example::\n\n"
           "    voice = await provider.clone_voice(\n"
           "        VoiceCloneRequest(name=\"narrator\", reference_urls=[\"https://x/ref.wav\"])\n"
           "    )\n"
           "    await provider.delete_voice(voice)\n")
#undef VORNEX_DOC

void PyClass<PyImageResult>::declare(nb::class_<PyImageResult>& cls) {
  bind::getter<&images>(cls, "images", "The generated or upscaled images.");
  // `W` is written out here but not for `fixed_repr`, which deduces it from the `nb::class_<W>` it
  // is given.
  declare_common<PyImageResult>(cls);
  fixed_repr(cls);
}

void PyClass<PyVideoResult>::declare(nb::class_<PyVideoResult>& cls) {
  // The property that is specific to the class comes first, then the shared tail.
  bind::getter<&videos>(cls, "videos", "The generated videos.");
  declare_common<PyVideoResult>(cls);
  fixed_repr(cls);
}

void PyClass<PyAudioResult>::declare(nb::class_<PyAudioResult>& cls) {
  // The singular name still returns a list of clips.
  bind::getter<&audio>(cls, "audio", "The generated audio clips.");
  declare_common<PyAudioResult>(cls);
  fixed_repr(cls);
}

void PyClass<PyThreeDResult>::declare(nb::class_<PyThreeDResult>& cls) {
  bind::getter<&models>(cls, "models", "The generated 3D models.");
  declare_common<PyThreeDResult>(cls);
  fixed_repr(cls);
}

void PyClass<PyTranscriptionResult>::declare(nb::class_<PyTranscriptionResult>& cls) {
  using W = PyTranscriptionResult;
  using R = llm::TranscriptionResult;
  // `text` and `language` are read straight through member pointers; `segments` needs a getter
  // because its elements must first be wrapped for Python.
  bind::field<&W::value, &R::text>(cls, "text", "The full transcribed text.");
  bind::getter<&segments>(cls, "segments", "Time-aligned segments, if available.");
  bind::field<&W::value, &R::language>(
      cls, "language", "Detected or specified language code (e.g. \"en\", \"fr\").");
  declare_common<W>(cls);
  fixed_repr(cls);
}

void PyClass<PyVoiceHandle>::declare(nb::class_<PyVoiceHandle>& cls) {
  using W = PyVoiceHandle;
  using R = llm::VoiceHandle;
  // The order has to match the parameters of `make_voice`. The first three have no default and are
  // required, and None for them is left to the string conversion.
  bind::constructor<&make_voice>(
      cls, nb::kw_only(), nb::arg("id").none(), nb::arg("name").none(), nb::arg("provider").none(),
      nb::arg("language").none() = nb::none(), nb::arg("description").none() = nb::none(),
      nb::arg("metadata").none() = nb::none());
  bind::field<&W::value, &R::id>(
      cls, "id", "Provider-specific voice identifier (e.g. ElevenLabs ``voice_id``).");
  bind::field<&W::value, &R::name>(cls, "name", "Human-readable name for the voice.");
  bind::field<&W::value, &R::provider>(cls, "provider",
                                       "Which provider owns this voice (e.g. ``\"elevenlabs\"``).");
  bind::field<&W::value, &R::language>(
      cls, "language", "Optional language code (e.g. ``\"en\"``) for language-specific voices.");
  bind::field<&W::value, &R::description>(cls, "description", "Optional description of the voice.");
  // Bound directly, since `declare_common` would also ask for a timing and a cost, which a voice
  // handle does not offer.
  bind::getter<&metadata<W>>(cls, "metadata", "Arbitrary provider-specific metadata (as a dict).");
  cls.def("__repr__", &voice_repr);
}

namespace {

// Runs when the binary is loaded, as a side effect of initialising the constant. A class without
// an entry here is not registered by this list, even if its `declare` exists.
const bool registered = register_additions({
    {"ImageResult", &class_getter<PyImageResult>},
    {"VideoResult", &class_getter<PyVideoResult>},
    {"AudioResult", &class_getter<PyAudioResult>},
    {"ThreeDResult", &class_getter<PyThreeDResult>},
    {"TranscriptionResult", &class_getter<PyTranscriptionResult>},
    {"VoiceHandle", &class_getter<PyVoiceHandle>},
});

}  // namespace

}  // namespace vornex::py
