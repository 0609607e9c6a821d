// `TranscriptionSegment`, and the string constants of `MediaType`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/response.h"
#include "py/class_glue.h"

namespace vornex::py {

// Declares the Python wrappers for a transcription segment, which holds an engine value, and for
// the media type constants, along with the names, docstrings and `declare` functions that describe
// them.
struct PyTranscriptionSegment {
  llm::TranscriptionSegment value;
};
// Empty because the constants are attributes of the Python class.
struct PyMediaType {};

template <>
struct PyClass<PyTranscriptionSegment> {
  static constexpr const char* name = "TranscriptionSegment";
  static constexpr const char* doc = "A single segment within a transcription.";
  static void declare(nb::class_<PyTranscriptionSegment>& cls);
};

template <>
struct PyClass<PyMediaType> {
  static constexpr const char* name = "MediaType";
  static constexpr const char* doc = "MIME types of the media the providers accept and produce.";
  static void declare(nb::class_<PyMediaType>& cls);
};

}  // namespace vornex::py
