// The media content classes.
#include "py/content/media.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/llm/class_util.h"
#include "py/to_py.h"

namespace vornex::py {

// Binds the engine's image, audio, video and file content blocks to Python, along with the media
// source they all carry. A source is a variant made by one of the static factories, and a content
// constructor moves its engine value into the block. Reading `source` back wraps a copy, so blocks
// do not share state with the objects handed out. Audio and video share one template, while image
// and file have their own functions. The text forms describe a block without printing its payload.
std::string image_source_repr(const llm::ImageSource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, llm::source::Url>) {
          return "ImageSource.url(" + quoted_form(s.url) + ")";
        } else if constexpr (std::is_same_v<S, llm::source::Base64>) {
          // Shows the length of the encoded text and not the data or its decoded size: "aGk="
          // prints as "ImageSource.base64(<4 chars>)".
          return "ImageSource.base64(<" + std::to_string(s.data.size()) + " chars>)";
        } else if constexpr (std::is_same_v<S, llm::source::File>) {
          return "ImageSource.file(" + quoted_form(s.path.string()) + ")";
        } else if constexpr (std::is_same_v<S, llm::source::ProviderFile>) {
          return "ImageSource.provider_file(provider=" +
                 std::string(llm::provider_id_variant_name(s.provider)) +
                 ", id=" + quoted_form(s.id) + ")";
        } else {
          // The remaining alternative is a content handle. A new source alternative needs its own
          // branch above, since this one expects a `handle` member.
          return "ImageSource.handle(id=" + quoted_form(s.handle.id) +
                 ", kind=" + std::string(llm::content_kind_name(s.handle.kind)) + ")";
        }
      },
      source);
}

namespace {

using OptStr = std::optional<std::string>;

namespace source {
// Python can build URL, base64 and file sources through these factories. The class binds no
// constructor and no factory for provider files or handles, yet the getters and the text form
// still cover those two.
PyImageSource url(std::string url) {
  return {llm::source::Url{std::move(url)}};
}
PyImageSource base64(std::string data) {
  return {llm::source::Base64{std::move(data)}};
}
PyImageSource file(FsPathArg path) {
  return {llm::source::File{std::move(path.path)}};
}
std::string kind(const PyImageSource& self) {
  // Indexed by the variant's active position, so the tags must keep the order of the variant's
  // alternatives; position 1 gives "base64". An added alternative needs a tag here, or the index
  // runs past the array.
  static constexpr const char* tags[] = {"url", "base64", "file", "provider_file", "handle"};
  return tags[self.value.index()];
}
// Named `url_value` because the class already uses `url` for the factory. Like `data` and `path`,
// it gives None for other variants instead of raising.
OptStr url_value(const PyImageSource& self) {
  if (auto* u = std::get_if<llm::source::Url>(&self.value)) return u->url;
  return std::nullopt;
}
OptStr data(const PyImageSource& self) {
  if (auto* b = std::get_if<llm::source::Base64>(&self.value)) return b->data;
  return std::nullopt;
}
std::optional<std::filesystem::path> path(const PyImageSource& self) {
  if (auto* f = std::get_if<llm::source::File>(&self.value)) return f->path;
  return std::nullopt;
}
std::string repr(const PyImageSource& self) {
  return image_source_repr(self.value);
}
}  // namespace source

// Python floats are doubles while the engine field has 32 bits, so digits beyond float precision
// are lost here: 0.1 is stored as about 0.100000001. An absent duration stays absent and does not
// become zero.
std::optional<float> to_f32(std::optional<double> d) {
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

namespace image {
PyImageContent make(PyImageSource source, OptStr media_type) {
  return {llm::ImageContent{std::move(source.value), std::move(media_type)}};
}
// Each read builds a new wrapper, so `content.source is content.source` is False in Python.
PyImageSource source(const PyImageContent& self) {
  return {self.value.source};
}
std::string repr(const PyImageContent& self) {
  return "ImageContent(media_type=" + debug_optional(self.value.media_type, quoted_form) + ")";
}
}  // namespace image

/// The audio and video classes differ only in their names.
template <typename Py, typename Engine>
struct Timed {
  // The duration is narrowed on the way in, and the `duration` getter undoes the visible effect on
  // the way out.
  static Py make(PyImageSource source, OptStr media_type, std::optional<double> duration) {
    return {Engine{std::move(source.value), std::move(media_type), to_f32(duration)}};
  }
  // Leaves both MIME type and duration unset, whereas `from_base64` insists on a MIME type and
  // leaves only the duration unset.
  static Py from_url(std::string url) { return {Engine{llm::source::Url{std::move(url)}, {}, {}}}; }
  static Py from_base64(std::string data, std::string media_type) {
    return {Engine{llm::source::Base64{std::move(data)}, std::move(media_type), {}}};
  }
  static PyImageSource source(const Py& self) { return {self.value.source}; }
  static OptStr media_type(const Py& self) { return self.value.media_type; }
  // The field holds 32 bits: Python gets the float's own shortest digits (0.1, not
  // 0.10000000149011612), as the representation shows them.
  static std::optional<double> duration(const Py& self) {
    if (!self.value.duration_seconds) return std::nullopt;
    return shortest_f64(*self.value.duration_seconds);
  }
  static std::string repr(const Py& self) {
    // The class name comes from the `PyClass` specialization, which lets one body print the right
    // name for both audio and video.
    return std::string(PyClass<Py>::name) +
           "(media_type=" + debug_optional(self.value.media_type, quoted_form) +
           ", duration_seconds=" + debug_optional(self.value.duration_seconds, debug_f32) + ")";
  }
  // The docstrings are parameters because their wording is the one part of the binding that
  // differs between audio and video.
  template <typename Cls>
  static void declare(Cls& cls, const char* url_doc, const char* base64_doc) {
    // Every argument must be named, and `source` has no default, so leaving it out is an error.
    bind::constructor<&make>(cls, nb::kw_only(), nb::arg("source"),
                             nb::arg("media_type") = nb::none(),
                             nb::arg("duration_seconds") = nb::none());
    bind::static_method<&from_url>(cls, "from_url", nb::arg("url"), url_doc);
    bind::static_method<&from_base64>(cls, "from_base64", nb::arg("data"), nb::arg("media_type"),
                                      base64_doc);
    bind::getter<&source>(cls, "source");
    bind::getter<&media_type>(cls, "media_type");
    // Bound through a function and not as a plain field because the stored float has to be
    // converted before Python sees it.
    bind::getter<&duration>(cls, "duration_seconds");
    bind::method<&repr>(cls, "__repr__");
  }
};
using Audio = Timed<PyAudioContent, llm::AudioContent>;
using Video = Timed<PyVideoContent, llm::VideoContent>;

namespace file {
// Here `media_type` is a plain string and therefore required, unlike in the image, audio and video
// constructors.
PyFileContent make(PyImageSource source, std::string media_type, OptStr filename) {
  return {llm::FileContent{std::move(source.value), std::move(media_type), std::move(filename)}};
}
PyImageSource source(const PyFileContent& self) {
  return {self.value.source};
}
std::string repr(const PyFileContent& self) {
  return "FileContent(media_type=" + quoted_form(self.value.media_type) +
         ", filename=" + debug_optional(self.value.filename, quoted_form) + ")";
}
}  // namespace file

}  // namespace

void PyClass<PyImageSource>::declare(nb::class_<PyImageSource>& cls) {
  // Defined as static methods on the class, so Python code writes `ImageSource.url(...)` without
  // an instance.
  bind::static_method<&source::url>(cls, "url", nb::arg("url"), "Build a URL source.");
  bind::static_method<&source::base64>(cls, "base64", nb::arg("data"), "Build a base64 source.");
  bind::static_method<&source::file>(
      cls, "file", nb::arg("path"),
      "Build a local-file source. Only honoured by local backends; cloud\n"
      "providers reject this variant.");
  bind::getter<&source::kind>(
      cls, "kind", "Variant tag: \"url\", \"base64\", \"file\", \"provider_file\", \"handle\".");
  bind::getter<&source::url_value>(cls, "url_value",
                                   "URL string for ``Url`` variants. ``None`` otherwise.");
  bind::getter<&source::data>(
      cls, "data", "Base64-encoded payload for ``Base64`` variants. ``None`` otherwise.");
  bind::getter<&source::path>(cls, "path",
                              "Local file path for ``File`` variants. ``None`` otherwise.");
  bind::method<&source::repr>(cls, "__repr__");
}

void PyClass<PyImageContent>::declare(nb::class_<PyImageContent>& cls) {
  bind::constructor<&image::make>(cls, nb::kw_only(), nb::arg("source"),
                                  nb::arg("media_type") = nb::none());
  bind::getter<&image::source>(cls, "source", "The underlying media source.");
  // Bound straight to the engine member, since the value needs no conversion step of its own;
  // `source` needs a getter to be wrapped.
  bind::field<&PyImageContent::value, &llm::ImageContent::media_type>(
      cls, "media_type", "MIME type, e.g. ``\"image/png\"``.");
  bind::method<&image::repr>(cls, "__repr__");
}

void PyClass<PyAudioContent>::declare(nb::class_<PyAudioContent>& cls) {
  Audio::declare(cls, "Build an audio block from a public URL.",
                 "Build an audio block from base64-encoded data with an explicit MIME.");
}

void PyClass<PyVideoContent>::declare(nb::class_<PyVideoContent>& cls) {
  Video::declare(cls, "Build a video block from a public URL.",
                 "Build a video block from base64-encoded data with an explicit MIME.");
}

void PyClass<PyFileContent>::declare(nb::class_<PyFileContent>& cls) {
  bind::constructor<&file::make>(cls, nb::kw_only(), nb::arg("source"), nb::arg("media_type"),
                                 nb::arg("filename") = nb::none());
  bind::getter<&file::source>(cls, "source");
  bind::field<&PyFileContent::value, &llm::FileContent::media_type>(cls, "media_type");
  bind::field<&PyFileContent::value, &llm::FileContent::filename>(cls, "filename");
  bind::method<&file::repr>(cls, "__repr__");
}

namespace {
// "ImageSource" and "MediaSource" use the same getter, so both names refer to one Python class,
// and its text form says "ImageSource" under either name.
const bool registered = register_additions({
    {"ImageContent", &class_getter<PyImageContent>},
    {"AudioContent", &class_getter<PyAudioContent>},
    {"VideoContent", &class_getter<PyVideoContent>},
    {"FileContent", &class_getter<PyFileContent>},
    {"ImageSource", &class_getter<PyImageSource>},
    {"MediaSource", &class_getter<PyImageSource>},
});
}  // namespace

}  // namespace vornex::py
