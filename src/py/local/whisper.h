// `WhisperModel` and `WhisperOptions`, shared by `WhisperCppProvider` and
// `Transcription.whispercpp`, which both build the whisper.cpp provider from one options record.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <expected>
#include <memory>
#include <optional>

#include "local/unavailable/engines.h"
#include "py/class_glue.h"
#include "py/workflow/enums.h"

namespace vornex::py {

struct WhisperModelNames {
  static constexpr const char* name = "WhisperModel";
  static constexpr std::array<const char*, 5> members{"Tiny", "Base", "Small", "Medium", "LargeV3"};
};
using PyWhisperModel = PyEnumMember<WhisperModelNames>;

struct PyWhisperOptions : Borrowable {
  local::WhisperOptions value;
};

/// The provider built from a copy of `options` (the defaults when None), or the engine's error
/// for a refused record; each caller raises it in its own class.
std::expected<std::shared_ptr<local::WhisperCppProvider>, local::WhisperError> make_whisper_engine(
    const std::optional<PyWhisperOptions>& options);

template <>
struct PyClass<PyWhisperModel> {
  static constexpr const char* name = "WhisperModel";
  static constexpr const char* doc =
      "Whisper model size: Tiny (39M, ~1 GB), Base (74M, ~1 GB), Small (244M, ~2 GB),\n"
      "Medium (769M, ~5 GB), LargeV3 (1.5B, ~10 GB). Larger models are more accurate but slower.";
  static void declare(nb::class_<PyWhisperModel>& cls) { declare_enum(cls); }
};

template <>
struct PyClass<PyWhisperOptions> {
  static constexpr const char* name = "WhisperOptions";
  static constexpr const char* doc =
      "WhisperOptions(*, model=None, device=None, language=None, diarize=None, "
      "cache_dir=None)\n--\n\n"
      "Options for local whisper.cpp speech-to-text (16-bit PCM mono WAV at 16 kHz).";
  static void declare(nb::class_<PyWhisperOptions>& cls);
};

}  // namespace vornex::py
