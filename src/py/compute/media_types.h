// The Python media request classes (`ImageRequest` ... `VoiceCloneRequest`), the media result
// classes (`ImageResult` ... `TranscriptionResult`) and `VoiceHandle`. A provider method takes a
// request as a by-value parameter (a copy of the record) and returns a result wrapper.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/media_requests.h"
#include "llm/media_results.h"
#include "py/class_glue.h"

namespace vornex::py {

// Each class holds one engine record of its own name, set once and never changed.
#define VORNEX_PY_MEDIA_RECORD(Name) \
  struct Py##Name {                  \
    llm::Name value;                 \
  };
VORNEX_PY_MEDIA_RECORD(ImageRequest)
VORNEX_PY_MEDIA_RECORD(UpscaleRequest)
VORNEX_PY_MEDIA_RECORD(VideoRequest)
VORNEX_PY_MEDIA_RECORD(SpeechRequest)
VORNEX_PY_MEDIA_RECORD(MusicRequest)
VORNEX_PY_MEDIA_RECORD(TranscriptionRequest)
VORNEX_PY_MEDIA_RECORD(ThreeDRequest)
VORNEX_PY_MEDIA_RECORD(BackgroundRemovalRequest)
VORNEX_PY_MEDIA_RECORD(VoiceCloneRequest)
VORNEX_PY_MEDIA_RECORD(ImageResult)
VORNEX_PY_MEDIA_RECORD(VideoResult)
VORNEX_PY_MEDIA_RECORD(AudioResult)
VORNEX_PY_MEDIA_RECORD(ThreeDResult)
VORNEX_PY_MEDIA_RECORD(TranscriptionResult)
VORNEX_PY_MEDIA_RECORD(VoiceHandle)
#undef VORNEX_PY_MEDIA_RECORD

#define VORNEX_PY_MEDIA_CLASS(Name)                 \
  template <>                                       \
  struct PyClass<Py##Name> {                        \
    static constexpr const char* name = #Name;      \
    static const char* const doc;                   \
    static void declare(nb::class_<Py##Name>& cls); \
  };
VORNEX_PY_MEDIA_CLASS(ImageRequest)
VORNEX_PY_MEDIA_CLASS(UpscaleRequest)
VORNEX_PY_MEDIA_CLASS(VideoRequest)
VORNEX_PY_MEDIA_CLASS(SpeechRequest)
VORNEX_PY_MEDIA_CLASS(MusicRequest)
VORNEX_PY_MEDIA_CLASS(TranscriptionRequest)
VORNEX_PY_MEDIA_CLASS(ThreeDRequest)
VORNEX_PY_MEDIA_CLASS(BackgroundRemovalRequest)
VORNEX_PY_MEDIA_CLASS(VoiceCloneRequest)
VORNEX_PY_MEDIA_CLASS(ImageResult)
VORNEX_PY_MEDIA_CLASS(VideoResult)
VORNEX_PY_MEDIA_CLASS(AudioResult)
VORNEX_PY_MEDIA_CLASS(ThreeDResult)
VORNEX_PY_MEDIA_CLASS(TranscriptionResult)
VORNEX_PY_MEDIA_CLASS(VoiceHandle)
#undef VORNEX_PY_MEDIA_CLASS

}  // namespace vornex::py
