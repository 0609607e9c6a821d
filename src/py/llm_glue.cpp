// The LLM data model's errors, item-access forms and host dicts.
#include "py/llm_glue.h"

#include "py/debug_form.h"
#include "py/py_sink.h"

namespace vornex::py {

// Turns engine values into the shapes the Python boundary takes: a flat view of an error, JSON for
// media and artifacts, and dicts for content parts and tool calls. The error view is the common
// first step whether the error ends as a Python exception or as a binding error. Images, videos
// and audio share one array builder and differ only in a callback that adds their own fields.
// Content parts and tool calls use the same record conversion but report its failure differently.
LlmErrorView llm_error_view(const llm::VornexError& error) {
  LlmErrorView view;
  view.kind = static_cast<std::uint16_t>(error.kind());
  view.display_text = error.message();
  // Alternatives not named in the branches add nothing, so their view carries just the kind and
  // the display text set above.
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        // The branches must be `if constexpr`: the alternatives have different members, and a
        // plain `if` would not compile for those without `message`.
        if constexpr (std::is_same_v<D, llm::error::Auth> || std::is_same_v<D, llm::error::ContentPolicy> ||
                      std::is_same_v<D, llm::error::Unsupported>) {
          view.inner_message = data.message;
        } else if constexpr (std::is_same_v<D, llm::error::Provider>) {
          // The message is the display text, which is why that is set before the visit. The
          // HTTP-only fields keep their defaults here.
          view.provider = ProviderErrorFields{.message = view.display_text, .provider = data.provider,
                                              .status = data.status};
        } else if constexpr (std::is_same_v<D, llm::error::ProviderHttp>) {
          // The record is dereferenced unchecked, so a ProviderHttp error must be built with one.
          const llm::ProviderHttpError& r = *data.record;
          view.provider = ProviderErrorFields{.message = view.display_text,
                                              .provider = r.provider,
                                              .status = r.status,
                                              .endpoint = r.endpoint,
                                              .request_id = r.request_id,
                                              .detail = r.detail,
                                              .raw_body = r.raw_body,
                                              .retry_after_ms = r.retry_after_ms};
        }
      },
      error.data());
  return view;
}

void media_output_to_json(json::Value& object, const llm::MediaOutput& media) {
  json::Value out = json::Value::object();
  if (media.url) out["url"] = *media.url;
  if (media.base64) out["base64"] = *media.base64;
  if (media.raw_content) out["raw_content"] = *media.raw_content;
  json::Value type = json::Value::object();
  type["type"] = std::string(media.media_type.name());
  // Only the Other format carries a MIME string of its own; for the rest the "type" name stands
  // alone in the nested object.
  if (const auto* other = std::get_if<llm::media_format::Other>(&media.media_type)) type["mime"] = other->mime;
  out["media_type"] = std::move(type);
  if (media.file_size) out["file_size"] = *media.file_size;
  out["metadata"] = media.metadata;
  // Assigning by key replaces a "media" entry that `object` already had.
  object["media"] = std::move(out);
}

namespace {

/// Single-precision values as the double nearest them; non-finite ones become null.
json::Value widened(float v) {
  // JSON has no form for NaN or infinity. Finite values widen exactly, so 0.1f comes out as about
  // 0.10000000149 and not as 0.1.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

template <class Item, class Fill>
serde::Result<json::Value> media_array(const std::vector<Item>& items, Fill fill) {
  // Starting from an explicit array makes an empty input give [] and not null.
  json::Value out = json::Value::array();
  out.get_ref<json::Value::array_t&>().reserve(items.size());
  for (const Item& item : items) {
    json::Value object = json::Value::object();
    media_output_to_json(object, item.media);
    // Runs after the media is written, so the item's own keys sit beside "media"; a callback that
    // wrote "media" itself would replace it.
    fill(object, item);
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace

serde::Result<json::Value> generated_images_to_json(const std::vector<llm::GeneratedImage>& items) {
  return media_array(items, [](json::Value& o, const llm::GeneratedImage& i) {
    if (i.width) o["width"] = *i.width;
    if (i.height) o["height"] = *i.height;
  });
}

serde::Result<json::Value> generated_videos_to_json(const std::vector<llm::GeneratedVideo>& items) {
  return media_array(items, [](json::Value& o, const llm::GeneratedVideo& v) {
    if (v.width) o["width"] = *v.width;
    if (v.height) o["height"] = *v.height;
    if (v.duration_seconds) o["duration_seconds"] = widened(*v.duration_seconds);
    if (v.fps) o["fps"] = widened(*v.fps);
  });
}

serde::Result<json::Value> generated_audio_to_json(const std::vector<llm::GeneratedAudio>& items) {
  return media_array(items, [](json::Value& o, const llm::GeneratedAudio& a) {
    if (a.duration_seconds) o["duration_seconds"] = widened(*a.duration_seconds);
    if (a.sample_rate) o["sample_rate"] = *a.sample_rate;
    if (a.channels) o["channels"] = *a.channels;
  });
}

serde::Result<json::Value> artifacts_to_json(const std::vector<llm::Artifact>& items) {
  // The artifacts' own JSON form is this one: tagged by "kind", optional texts as null.
  return serde::to_json_value(items);
}

PyResult<> content_part_to_py(const std::vector<llm::ContentPart>& parts) {
  auto written = record_to_py(parts);
  if (!written) {
    // A foreign error carries the Python exception raised during conversion, which is passed on so
    // the caller sees its original type. The cast is unchecked, so the payload must really be a
    // python_error. Without a payload the error falls through to ValueError.
    if (written.error().kind() == serde::Error::Kind::Foreign && written.error().payload) {
      return std::unexpected(PendingError::captured(*std::static_pointer_cast<nb::python_error>(written.error().payload)));
    }
    return std::unexpected(PendingError::builtin(PyExc_ValueError, written.error().text()));
  }
  return std::move(*written);
}

FieldResult py_dict_write_provider(nb::handle dict, llm::ProviderId provider) {
  return py_dict_write_text(dict, "provider", llm::provider_id_name(provider));
}

FieldResult py_dict_set_tool_calls(nb::handle dict, const std::vector<llm::ToolCall>& calls) {
  auto written = record_to_py(calls);
  // Here a failure is reduced to its text, even when a Python exception caused it, because the
  // field writers report conversion errors and not exceptions.
  if (!written) return std::unexpected(RecordConversionError{written.error().text()});
  return py_dict_write_object(dict, "tool_calls", std::move(*written));
}

std::string token_usage_debug(const llm::TokenUsage& u) {
  // The braces reject a narrowing conversion at compile time, so a count changed to a signed type
  // would fail to build instead of printing a wrong number.
  return DebugRecord("TokenUsage")
      .field("prompt_tokens", std::uint64_t{u.prompt_tokens})
      .field("completion_tokens", std::uint64_t{u.completion_tokens})
      .field("total_tokens", std::uint64_t{u.total_tokens})
      .field("reasoning_tokens", std::uint64_t{u.reasoning_tokens})
      .field("cached_input_tokens", std::uint64_t{u.cached_input_tokens})
      .field("audio_input_tokens", std::uint64_t{u.audio_input_tokens})
      .field("audio_output_tokens", std::uint64_t{u.audio_output_tokens})
      .finish();
}

}  // namespace vornex::py
