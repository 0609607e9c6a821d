// The LLM data model at the binding boundary: its errors as Python exceptions or binding
// errors, the JSON forms that item access hands out, the dict forms given to Python hosts.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <vector>

#include "llm/artifact.h"
#include "llm/content_part.h"
#include "llm/error.h"
#include "llm/media.h"
#include "llm/tool.h"
#include "llm/usage.h"
#include "py/field_writers.h"
#include "py/pyerr.h"
#include "py/to_py.h"

namespace vornex::py {

/// The view of an LLM error that the conversions read.
LlmErrorView llm_error_view(const llm::VornexError& error);

/// An LLM error raised through the module's exception classes.
inline PendingError llm_error_to_py_err(const llm::VornexError& error) {
  return llm_error_to_py_err(llm_error_view(error));
}

/// An LLM error reported through the binding error.
inline BindingError binding_error_from_vornex_error(const llm::VornexError& error) {
  return binding_error_from_llm_error(llm_error_view(error));
}

template <>
struct ErrorToPy<llm::VornexError> {
  static PendingError convert(const llm::VornexError& e) { return llm_error_to_py_err(e); }
};

/// Puts the item's media under "media" of `object`: "url", "base64", "raw_content" and
/// "file_size" only when present, "media_type" and "metadata" always.
void media_output_to_json(json::Value& object, const llm::MediaOutput& media);

/// The item-access forms of a response's media and artifacts: one object per item, in
/// order; optional media fields left out, optional artifact texts written as null.
serde::Result<json::Value> generated_images_to_json(const std::vector<llm::GeneratedImage>& items);
serde::Result<json::Value> generated_videos_to_json(const std::vector<llm::GeneratedVideo>& items);
serde::Result<json::Value> generated_audio_to_json(const std::vector<llm::GeneratedAudio>& items);
serde::Result<json::Value> artifacts_to_json(const std::vector<llm::Artifact>& items);

/// Content parts as a list of new dicts, "type" first, optional keys left out.
PyResult<> content_part_to_py(const std::vector<llm::ContentPart>& parts);

/// "provider": the provider's name ("openai", "openai_compat", ...).
FieldResult py_dict_write_provider(nb::handle dict, llm::ProviderId provider);
/// "tool_calls": one dict per call with "id", "name" and "arguments" (plain mapping).
FieldResult py_dict_set_tool_calls(nb::handle dict, const std::vector<llm::ToolCall>& calls);

/// "TokenUsage { prompt_tokens: 0, ... }" with the seven counts in declaration order.
std::string token_usage_debug(const llm::TokenUsage& usage);

}  // namespace vornex::py
