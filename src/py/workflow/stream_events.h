// Stream, progress and modality classes: values Python code builds and reads.
#pragma once

#include <optional>
#include <string>

#include "core/events.h"
#include "py/class_glue.h"
#include "py/workflow/enums.h"

namespace vornex::py {

struct ProgressKindNames {
  static constexpr const char* name = "ProgressKind";
  static constexpr std::array<const char*, 4> members{"Pipeline", "Workflow", "SubWorkflow", "Stage"};
};
using PyProgressKind = PyEnumMember<ProgressKindNames>;

struct PyStreamChunkEvent {
  std::string delta;
  std::string model;
  std::optional<std::string> finish_reason;
};

struct PyStreamCompleteEvent {
  std::string full_text;
  std::string model;
  std::optional<core::TokenUsage> usage;
};

struct PyProgressEvent {
  core::ProgressEvent value;
};

/// Variant numbers 0..7 are the fixed modalities, 8 is Custom with its label.
struct PyModality {
  std::uint8_t variant = 0;
  std::string label;
};

template <>
struct PyClass<PyProgressKind> {
  static constexpr const char* name = "ProgressKind";
  static constexpr const char* doc = "The kind of progress this event describes.";
  static void declare(nb::class_<PyProgressKind>& cls) { declare_enum(cls); }
};
template <>
struct PyClass<PyStreamChunkEvent> {
  static constexpr const char* name = "StreamChunkEvent";
  static constexpr const char* doc =
      "StreamChunkEvent(*, delta, model, finish_reason=None)\n--\n\n"
      "Workflow event emitted for each incremental chunk during a streaming\ncompletion.";
  static void declare(nb::class_<PyStreamChunkEvent>& cls);
};
template <>
struct PyClass<PyStreamCompleteEvent> {
  static constexpr const char* name = "StreamCompleteEvent";
  static constexpr const char* doc =
      "StreamCompleteEvent(*, full_text, model, usage=None)\n--\n\n"
      "Workflow event emitted once a streaming completion has fully finished.";
  static void declare(nb::class_<PyStreamCompleteEvent>& cls);
};
template <>
struct PyClass<PyProgressEvent> {
  static constexpr const char* name = "ProgressEvent";
  static constexpr const char* doc =
      "ProgressEvent(*, kind, current, total=None, percent=None, label, run_id=None)\n--\n\n"
      "Emitted by Pipeline and Workflow runners to surface progress to callers.";
  static void declare(nb::class_<PyProgressEvent>& cls);
};
template <>
struct PyClass<PyModality> {
  static constexpr const char* name = "Modality";
  static constexpr const char* doc =
      "Modality()\n--\n\n"
      "The kind of provider call that produced a [`UsageEvent`].\n\n"
      "The static constructors give the fixed variants, ``custom(label)`` a user-defined one;\n"
      "``kind`` is the variant name and ``custom_label`` the label when ``kind`` is \"Custom\".";
  static void declare(nb::class_<PyModality>& cls);
};

}  // namespace vornex::py
