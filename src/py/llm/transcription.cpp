// TranscriptionSegment and MediaType.
#include "py/llm/transcription.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"

namespace vornex::py {
namespace {

// Gives Python a read-only view of transcription segments and a set of named MIME type strings.
// Segments get their fields and a repr but no constructor, so they are made in C++ code. The media
// types come from this table: `declare` loops over it and sets one class attribute per row, so a
// new constant needs only a new row.
constexpr std::pair<const char*, const char*> kMediaTypes[] = {
    {"PNG", "image/png"},
    {"JPEG", "image/jpeg"},
    {"WEBP", "image/webp"},
    {"GIF", "image/gif"},
    {"SVG", "image/svg+xml"},
    {"BMP", "image/bmp"},
    {"TIFF", "image/tiff"},
    {"AVIF", "image/avif"},
    {"MP4", "video/mp4"},
    {"WEBM", "video/webm"},
    {"MOV", "video/quicktime"},
    {"MP3", "audio/mpeg"},
    {"WAV", "audio/wav"},
    {"OGG", "audio/ogg"},
    {"FLAC", "audio/flac"},
    {"AAC", "audio/aac"},
    {"M4A", "audio/mp4"},
    {"GLB", "model/gltf-binary"},
    {"GLTF", "model/gltf+json"},
    {"OBJ", "model/obj"},
    {"USDZ", "model/vnd.usdz+zip"},
    {"FBX", "application/octet-stream"},  // FBX has no type of its own
    {"STL", "model/stl"},
    {"PDF", "application/pdf"},
};

namespace segment {

using S = PyTranscriptionSegment;
// The speaker is optional, so `quoted_form` is handed to `debug_optional` as the formatter for a
// value that is present, rather than being called here.
std::string repr(const S& self) {
  return "TranscriptionSegment(text=" + quoted_form(self.value.text) +
         ", start=" + plain_f64(self.value.start) + ", end=" + plain_f64(self.value.end) +
         ", speaker=" + debug_optional(self.value.speaker, quoted_form) + ")";
}

}  // namespace segment
}  // namespace

void PyClass<PyTranscriptionSegment>::declare(nb::class_<PyTranscriptionSegment>& cls) {
  bind::field<&PyTranscriptionSegment::value, &llm::TranscriptionSegment::text>(
      cls, "text", "The segment text.");
  bind::field<&PyTranscriptionSegment::value, &llm::TranscriptionSegment::start>(
      cls, "start", "Start time in seconds.");
  bind::field<&PyTranscriptionSegment::value, &llm::TranscriptionSegment::end>(
      cls, "end", "End time in seconds.");
  bind::field<&PyTranscriptionSegment::value, &llm::TranscriptionSegment::speaker>(
      cls, "speaker", "The speaker label when the transcription was diarized.");
  cls.def("__repr__", &segment::repr);
}

void PyClass<PyMediaType>::declare(nb::class_<PyMediaType>& cls) {
  // The constants are ordinary Python strings set on the class itself, so `MediaType.PNG ==
  // "image/png"` holds and no instance is needed. If two rows shared a name, the later one would
  // win.
  for (auto [attr, value] : kMediaTypes) cls.attr(attr) = nb::str(value);
}

namespace {

// The initializer registers both classes at static initialization.
const bool registered = register_additions({
    {"TranscriptionSegment", &class_getter<PyTranscriptionSegment>},
    {"MediaType", &class_getter<PyMediaType>},
});

}  // namespace

}  // namespace vornex::py
