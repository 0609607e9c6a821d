// The generated-media classes: every read converts a field of the held record afresh.
#include "py/llm/generated_media.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {
namespace {

using OptStr = std::optional<std::string>;

// Gives Python read access to generated media: a `MediaOutput` and four classes for images,
// videos, audio and 3D models whose records contain one. No constructor is bound, so instances
// come from C++ code. Values that need converting go through getter functions, while plain fields
// are bound by member pointer. The small `_form` functions turn single values into text for the
// `repr` functions. The `declare` functions join these pieces, and the final table registers the
// classes.
std::string int_form(std::uint64_t v) {
  return std::to_string(v);
}
// Gives `debug_optional` a formatter that takes exactly one `float`, as `int_form` does for
// integers.
std::string f32_form(float v) {
  return debug_f32(v);
}
// Writes lower-case words, not Python's `True` and `False`. The results are string literals, so
// nobody has to free them.
const char* bool_form(bool v) {
  return v ? "true" : "false";
}

namespace media_output {
using M = PyMediaOutput;
// An empty optional reads as None. Nothing here chooses between `url`, `base64` and `raw_content`,
// so a caller has to check which of them is present.
OptStr url(const M& self) {
  return self.value.url;
}
OptStr base64(const M& self) {
  return self.value.base64;
}
OptStr raw_content(const M& self) {
  return self.value.raw_content;
}
// Builds an owned string, so the result does not depend on the storage behind `mime_type()`.
std::string media_type(const M& self) {
  return std::string(self.value.media_type.mime_type());
}
std::optional<std::uint64_t> file_size(const M& self) {
  return self.value.file_size;
}
// `Markers::Plain` keeps a provider's marker-shaped dict an ordinary dict instead of giving it
// special meaning.
nb::object metadata(const M& self) {
  return json_to_py(self.value.metadata, Markers::Plain);
}
// Reports only whether a URL exists, leaving out the URL itself and the embedded data: output with
// only base64 data shows `has_url=false`.
std::string repr(const M& self) {
  return "MediaOutput(media_type=" + quoted_form(self.value.media_type.mime_type()) +
         ", has_url=" + bool_form(self.value.url.has_value()) + ")";
}
}  // namespace media_output

/// `media` of the wrapper classes: a new `MediaOutput` per read.
template <typename W>
PyMediaOutput media(const W& self) {
  // Copies the nested record, so the returned object outlives the wrapper and is independent of
  // it. With large embedded data, keep the result rather than reading the property repeatedly.
  return PyMediaOutput{self.value.media};
}

// Leaves out the nested media; its own `repr` describes it.
std::string image_repr(const PyGeneratedImage& self) {
  const llm::GeneratedImage& v = self.value;
  return "GeneratedImage(width=" + debug_optional(v.width, int_form) +
         ", height=" + debug_optional(v.height, int_form) + ")";
}
// The formatter must suit the field: `int_form` for pixel sizes, `f32_form` for the duration and
// frame rate, which may be fractional.
std::string video_repr(const PyGeneratedVideo& self) {
  const llm::GeneratedVideo& v = self.value;
  return "GeneratedVideo(width=" + debug_optional(v.width, int_form) +
         ", height=" + debug_optional(v.height, int_form) +
         ", duration_seconds=" + debug_optional(v.duration_seconds, f32_form) +
         ", fps=" + debug_optional(v.fps, f32_form) + ")";
}
std::string audio_repr(const PyGeneratedAudio& self) {
  const llm::GeneratedAudio& v = self.value;
  // Rebuilds `channels` as an optional of the type `int_form` takes, widening the number if it is
  // stored narrower. An absent count stays absent instead of becoming 0.
  auto channels = std::optional<std::uint64_t>();
  if (v.channels) channels = *v.channels;
  return "GeneratedAudio(duration_seconds=" + debug_optional(v.duration_seconds, f32_form) +
         ", sample_rate=" + debug_optional(v.sample_rate, int_form) +
         ", channels=" + debug_optional(channels, int_form) + ")";
}
// The counts may be unknown and go through `debug_optional`; the two flags are plain booleans and
// print directly.
std::string model_repr(const PyGenerated3DModel& self) {
  const llm::Generated3DModel& v = self.value;
  return "Generated3DModel(vertex_count=" + debug_optional(v.vertex_count, int_form) +
         ", face_count=" + debug_optional(v.face_count, int_form) +
         ", has_textures=" + bool_form(v.has_textures) +
         ", has_animations=" + bool_form(v.has_animations) + ")";
}

}  // namespace

// The using-directive stays inside this function, so short names such as `url` and `metadata` do
// not spread to the rest of the file. All members use getters here, since some need conversion.
void PyClass<PyMediaOutput>::declare(nb::class_<PyMediaOutput>& cls) {
  using namespace media_output;
  bind::getter<&url>(cls, "url", "URL where the media can be downloaded.");
  bind::getter<&base64>(cls, "base64", "Base64-encoded media data.");
  bind::getter<&raw_content>(cls, "raw_content",
                             "Raw text content for text-based formats (SVG, OBJ, GLTF JSON).");
  bind::getter<&media_type>(cls, "media_type",
                            "The media type as a MIME string (e.g. `\"image/png\"`).");
  bind::getter<&file_size>(cls, "file_size", "File size in bytes, if known.");
  bind::getter<&metadata>(cls, "metadata",
                          "Arbitrary provider-specific metadata as a Python dict.");
  cls.def("__repr__", &media_output::repr);
}

// `media` needs a getter because the record's media must be wrapped as a `PyMediaOutput`; the
// dimensions can be bound directly. `media<W>` selects the version for this wrapper.
void PyClass<PyGeneratedImage>::declare(nb::class_<PyGeneratedImage>& cls) {
  using W = PyGeneratedImage;
  using R = llm::GeneratedImage;
  bind::getter<&media<W>>(cls, "media", "The underlying media output.");
  bind::field<&W::value, &R::width>(cls, "width", "Image width in pixels, if known.");
  bind::field<&W::value, &R::height>(cls, "height", "Image height in pixels, if known.");
  cls.def("__repr__", &image_repr);
}

// `W` and `R` name the wrapper and its record; `R` must be the type of `W::value` for the paired
// member pointers to fit.
void PyClass<PyGeneratedVideo>::declare(nb::class_<PyGeneratedVideo>& cls) {
  using W = PyGeneratedVideo;
  using R = llm::GeneratedVideo;
  bind::getter<&media<W>>(cls, "media", "The underlying media output.");
  bind::field<&W::value, &R::width>(cls, "width", "Video width in pixels, if known.");
  bind::field<&W::value, &R::height>(cls, "height", "Video height in pixels, if known.");
  bind::field<&W::value, &R::duration_seconds>(cls, "duration_seconds",
                                               "Duration in seconds, if known.");
  bind::field<&W::value, &R::fps>(cls, "fps", "Frames per second, if known.");
  cls.def("__repr__", &video_repr);
}

// `channels` is bound directly here; only `audio_repr` needs the widened copy.
void PyClass<PyGeneratedAudio>::declare(nb::class_<PyGeneratedAudio>& cls) {
  using W = PyGeneratedAudio;
  using R = llm::GeneratedAudio;
  bind::getter<&media<W>>(cls, "media", "The underlying media output.");
  bind::field<&W::value, &R::duration_seconds>(cls, "duration_seconds",
                                               "Duration in seconds, if known.");
  bind::field<&W::value, &R::sample_rate>(cls, "sample_rate", "Sample rate in Hz, if known.");
  bind::field<&W::value, &R::channels>(cls, "channels", "Number of audio channels, if known.");
  cls.def("__repr__", &audio_repr);
}

// An unknown count reads as None, but the two flags have no unknown state, so false is all a
// caller sees when a feature was not reported.
void PyClass<PyGenerated3DModel>::declare(nb::class_<PyGenerated3DModel>& cls) {
  using W = PyGenerated3DModel;
  using R = llm::Generated3DModel;
  bind::getter<&media<W>>(cls, "media", "The underlying media output.");
  bind::field<&W::value, &R::vertex_count>(cls, "vertex_count", "Total vertex count, if known.");
  bind::field<&W::value, &R::face_count>(cls, "face_count", "Total face/triangle count, if known.");
  bind::field<&W::value, &R::has_textures>(cls, "has_textures",
                                           "Whether the model includes texture data.");
  bind::field<&W::value, &R::has_animations>(cls, "has_animations",
                                             "Whether the model includes animation data.");
  cls.def("__repr__", &model_repr);
}

namespace {

// Runs during static initialisation and passes only names and getter functions. A new media class
// needs an entry here as well as its `declare` function.
const bool registered = register_additions({
    {"MediaOutput", &class_getter<PyMediaOutput>},
    {"GeneratedImage", &class_getter<PyGeneratedImage>},
    {"GeneratedVideo", &class_getter<PyGeneratedVideo>},
    {"GeneratedAudio", &class_getter<PyGeneratedAudio>},
    {"Generated3DModel", &class_getter<PyGenerated3DModel>},
});

}  // namespace

}  // namespace vornex::py
