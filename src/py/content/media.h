// The Python media content classes: ImageSource (also MediaSource), ImageContent, AudioContent,
// VideoContent and FileContent. Each holds one engine value and hands out copies.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "llm/content_part.h"
#include "py/class_glue.h"
#include "py/extract.h"

namespace vornex::py {

// Gives the Python layer one wrapper struct for an engine media value and a `PyClass`
// specialization that describes the matching Python class. A wrapper owns its `value` outright, so
// its lifetime does not depend on a message or another wrapper. The specialization supplies the
// class name and docstring as compile-time constants, and `declare` fills in the members on the
// nanobind class it is handed.
struct PyImageSource {
  llm::ImageSource value;
};
struct PyImageContent {
  llm::ImageContent value;
};
struct PyAudioContent {
  llm::AudioContent value;
};
struct PyVideoContent {
  llm::VideoContent value;
};
struct PyFileContent {
  llm::FileContent value;
};

/// "ImageSource.url(\"...\")" and the other variants' forms.
std::string image_source_repr(const llm::ImageSource& source);

// Unlike the four content classes, this docstring opens with prose and no call signature, because
// instances come from the factories it lists.
template <>
struct PyClass<PyImageSource> {
  static constexpr const char* name = "ImageSource";
  static constexpr const char* doc =
      "How a piece of media is provided. Variants are constructed via the\n"
      "`url`, `base64` and `file` factories; `kind` names the variant and\n"
      "`url_value`, `data` and `path` read the variant's payload.";
  static void declare(nb::class_<PyImageSource>& cls);
};
template <>
struct PyClass<PyImageContent> {
  static constexpr const char* name = "ImageContent";
  // CPython takes the text before the `--` line as the call signature, and does so only if it
  // starts with the class's own name. Change `name` and this prefix together, or
  // `inspect.signature` loses the signature.
  static constexpr const char* doc =
      "ImageContent(*, source, media_type=None)\n--\n\nImage content for multimodal messages.";
  static void declare(nb::class_<PyImageContent>& cls);
};
template <>
struct PyClass<PyAudioContent> {
  static constexpr const char* name = "AudioContent";
  static constexpr const char* doc =
      "AudioContent(*, source, media_type=None, duration_seconds=None)\n--\n\n"
      "Audio content for multimodal messages (Gemini, gpt-4o-audio-preview).";
  static void declare(nb::class_<PyAudioContent>& cls);
};
template <>
struct PyClass<PyVideoContent> {
  static constexpr const char* name = "VideoContent";
  static constexpr const char* doc =
      "VideoContent(*, source, media_type=None, duration_seconds=None)\n--\n\n"
      "Video content for multimodal messages (Gemini).";
  static void declare(nb::class_<PyVideoContent>& cls);
};
template <>
struct PyClass<PyFileContent> {
  static constexpr const char* name = "FileContent";
  // `media_type` has no default here, while the image, audio and video signatures let it be None.
  static constexpr const char* doc =
      "FileContent(*, source, media_type, filename=None)\n--\n\n"
      "File / document content (PDFs and other documents) for multimodal messages.";
  static void declare(nb::class_<PyFileContent>& cls);
};

}  // namespace vornex::py
