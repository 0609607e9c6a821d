// `MediaOutput`, `GeneratedImage`, `GeneratedVideo`, `GeneratedAudio` and `Generated3DModel`:
// read-only views of generated media. Return the wrapper (or a vector of them) from a bound
// function to hand Python new objects.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <vector>

#include "llm/media.h"
#include "py/class_glue.h"

namespace vornex::py {

// Wraps each kind of generated-media record in a one-member struct that holds the llm value
// itself, not a reference to it. For each wrapper a PyClass specialization supplies the Python
// name, the docstring and a declare function that receives the nanobind class. py_generated_media
// copies a list of llm records into a vector of wrappers, which a bound function can return.
struct PyMediaOutput {
  llm::MediaOutput value;
};
struct PyGeneratedImage {
  llm::GeneratedImage value;
};
struct PyGeneratedVideo {
  llm::GeneratedVideo value;
};
struct PyGeneratedAudio {
  llm::GeneratedAudio value;
};
struct PyGenerated3DModel {
  llm::Generated3DModel value;
};

/// New Python objects for a list of generated media, in order.
template <typename Py, typename Record>
std::vector<Py> py_generated_media(const std::vector<Record>& items) {
  // Record is deduced from the argument while the caller names Py, as in
  // py_generated_media<PyGeneratedImage>(images). Py must be brace-constructible from one Record.
  std::vector<Py> out;
  out.reserve(items.size());
  // Copies each record, so the source list stays as it was. Three records give three wrappers, and
  // an empty list gives an empty vector.
  for (const Record& item : items) out.push_back(Py{item});
  return out;
}

// The static members are read through the PyClass template, so each specialization keeps the same
// three names: name, doc and declare.
template <>
struct PyClass<PyMediaOutput> {
  static constexpr const char* name = "MediaOutput";
  static constexpr const char* doc =
      "A single piece of generated media content.\n\n"
      "At least one of `url`, `base64`, or `raw_content` will be populated.\n"
      "`raw_content` is used for text-based formats like SVG, OBJ, and GLTF JSON.";
  static void declare(nb::class_<PyMediaOutput>& cls);
};
template <>
struct PyClass<PyGeneratedImage> {
  static constexpr const char* name = "GeneratedImage";
  static constexpr const char* doc = "A single generated image with optional dimension metadata.";
  static void declare(nb::class_<PyGeneratedImage>& cls);
};
template <>
struct PyClass<PyGeneratedVideo> {
  static constexpr const char* name = "GeneratedVideo";
  static constexpr const char* doc = "A single generated video with optional metadata.";
  static void declare(nb::class_<PyGeneratedVideo>& cls);
};
template <>
struct PyClass<PyGeneratedAudio> {
  static constexpr const char* name = "GeneratedAudio";
  static constexpr const char* doc = "A single generated audio clip with optional metadata.";
  static void declare(nb::class_<PyGeneratedAudio>& cls);
};
template <>
struct PyClass<PyGenerated3DModel> {
  static constexpr const char* name = "Generated3DModel";
  static constexpr const char* doc = "A single generated 3D model with optional mesh metadata.";
  static void declare(nb::class_<PyGenerated3DModel>& cls);
};

}  // namespace vornex::py
