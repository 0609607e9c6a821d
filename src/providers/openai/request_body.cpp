// The chat-completions body builder and its content mapping.
#include "providers/openai/request_body.h"

#include <cmath>

#include "providers/common/content_blocks.h"
#include "providers/common/http_error.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers::openai {

namespace {

// Builds the JSON body of a chat-completions call from a shared request, with a Dialect choosing
// the token-limit key and which members are sent. build_chat_body walks the messages in order:
// tool messages go through content_as_text, which splits them into text and media, and other roles
// go through message_content_to_wire. Both paths end in content_part_to_wire for list parts, where
// a part that cannot be sent is logged and left out instead of failing the call. The order of
// checks matters there, because drop_unsendable lets URL and base64 sources through.
constexpr std::string_view kTarget = "vornex_llm::providers::openai";

void warn_dropped(std::string_view message) {
  log::event(log::Level::Warn, kTarget, message);
}

void warn_unresolved_handle(const llm::ContentHandle& handle, std::string_view kind) {
  VX_EVENT(
      Warn, "vornex::content",
      "ContentHandle requires a wired ContentStore to resolve; " + std::string(kind) +
          " content dropped.",
      {{"target_provider", std::string(llm::provider_id_variant_name(llm::ProviderId::OpenAi))},
       {"handle_id", handle.id},
       {"handle_kind", std::string(llm::content_kind_name(handle.kind))},
       {"kind", std::string(kind)}});
}

// The warnings of a source that cannot be sent; `kind` names the part ("image", "file", "audio").
void warn_local_file(std::string_view kind) {
  warn_dropped(
      "openai-compat: local file source is not supported — use a URL or base64 source "
      "instead; " +
      std::string(kind) + " content dropped.");
}

// The sources every OpenAI-format builder refuses: local paths, provider files, handles.
// Returns true after warning when the source is one of them.
bool drop_unsendable(const llm::ImageSource& source, std::string_view kind) {
  if (std::holds_alternative<llm::source::File>(source)) {
    warn_local_file(kind);
    return true;
  }
  if (const auto* file = std::get_if<llm::source::ProviderFile>(&source)) {
    // Never sent by id, whichever family the file belongs to.
    warn_provider_file_rehost(llm::ProviderId::OpenAi, file->provider, file->id, kind);
    return true;
  }
  if (const auto* handle = std::get_if<llm::source::Handle>(&source)) {
    warn_unresolved_handle(handle->handle, kind);
    return true;
  }
  // URL and base64 sources end here without a warning; the caller still has to handle both.
  return false;
}

json::Value image_url_part(std::string url) {
  return json::Value{{"type", "image_url"}, {"image_url", json::Value{{"url", std::move(url)}}}};
}

// Media type "image/png" and data "QUJD" give "data:image/png;base64,QUJD". The data is taken as
// already encoded and is copied unchanged.
std::string data_url(std::string_view media_type, std::string_view data) {
  std::string url;
  // 13 is the length of "data:" (5) plus ";base64," (8), so the string is allocated once.
  url.reserve(13 + media_type.size() + data.size());
  url += "data:";
  url += media_type;
  url += ";base64,";
  url += data;
  return url;
}

// A URL or base64 source as an image_url part; `media_type` fills the data URL.
std::optional<json::Value> url_or_data_part(const llm::ImageSource& source,
                                            std::string_view media_type) {
  if (const auto* url = std::get_if<llm::source::Url>(&source)) return image_url_part(url->url);
  if (const auto* b64 = std::get_if<llm::source::Base64>(&source))
    return image_url_part(data_url(media_type, b64->data));
  // Callers run drop_unsendable first, so the sources that would end here have already been warned
  // about.
  return std::nullopt;
}

// A string value gives its bare characters, without JSON quotes; other values give their JSON
// text. So "ok" is sent as ok, and an object with a = 1 as {"a":1}.
std::string json_as_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return compact_json(value);
}

// Text parts joined with "\n"; every other part goes to `media`.
std::string split_parts(const std::vector<llm::ContentPart>& parts,
                        std::vector<llm::ContentPart>& media) {
  std::string text;
  // A flag rather than a test for empty text, so an empty first part still counts: the parts ""
  // and "b" give "\nb", not "b".
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<llm::TextPart>(&part)) {
      if (!first) text += '\n';
      text += t->text;
      first = false;
    } else {
      media.push_back(part);
    }
  }
  return text;
}

// The wire format carries the arguments as a string holding JSON text, not as a nested object,
// hence compact_json on the parsed value.
json::Value tool_call_to_wire(const llm::ToolCall& call) {
  return json::Value{
      {"id", call.id},
      {"type", "function"},
      {"function", json::Value{{"name", call.name}, {"arguments", compact_json(call.arguments)}}}};
}

}  // namespace

std::string compact_json(const json::Value& value) {
  auto text = serde::to_json_text(value);
  return text ? std::move(*text) : std::string();
}

json::Value float_setting(float value) {
  // JSON has no notation for NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// The "type" member decides. A bare schema usually has "type": "object", which is not one of the
// three format names, so it gets wrapped; an object with "type": "json_object" passes through
// untouched. A schema whose own type were "text" would be taken for a format.
json::Value response_format_to_wire(const json::Value& format) {
  if (format.is_object()) {
    auto type = format.find("type");
    if (type != format.end() && type->is_string()) {
      const auto& name = type->get_ref<const std::string&>();
      if (name == "json_schema" || name == "json_object" || name == "text") return format;
    }
  }
  return json::Value{
      {"type", "json_schema"},
      {"json_schema",
       json::Value{{"name", "structured_output"}, {"schema", format}, {"strict", true}}}};
}

std::optional<json::Value> image_content_to_wire(const llm::ImageContent& image) {
  if (drop_unsendable(image.source, "image")) return std::nullopt;
  // Without a media type the data URL claims image/png. For a URL source the media type plays no
  // part.
  return url_or_data_part(image.source, image.media_type ? *image.media_type : "image/png");
}

std::optional<json::Value> content_part_to_wire(const llm::ContentPart& part) {
  // Each branch is chosen at compile time from the part's type; the final else takes what the four
  // named types leave over.
  return std::visit(
      [](const auto& p) -> std::optional<json::Value> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, llm::TextPart>) {
          return json::Value{{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, llm::ImageContent>) {
          return image_content_to_wire(p);
        } else if constexpr (std::is_same_v<P, llm::FileContent>) {
          if (drop_unsendable(p.source, "file")) return std::nullopt;
          // A file uses the same image_url part as an image, but with its own media type in the
          // data URL.
          return url_or_data_part(p.source, p.media_type);
        } else if constexpr (std::is_same_v<P, llm::AudioContent>) {
          // Must come before the std::get below: drop_unsendable accepts a URL source, and
          // std::get would then throw on it.
          if (std::holds_alternative<llm::source::Url>(p.source)) {
            warn_dropped(
                "openai-compat: audio URL inputs are not supported; pass base64 data via "
                "AudioContent::from_base64 instead. Audio content dropped.");
            return std::nullopt;
          }
          if (drop_unsendable(p.source, "audio")) return std::nullopt;
          // std::get throws for any other source, so this line relies on both checks above having
          // returned.
          const auto& b64 = std::get<llm::source::Base64>(p.source);
          // The format is the media type without its "audio/" prefix: "audio/wav" gives "wav". A
          // missing type, or one with another prefix, leaves "mp3".
          std::string format = "mp3";
          if (p.media_type && p.media_type->size() >= 6 && p.media_type->starts_with("audio/"))
            format = p.media_type->substr(6);
          return json::Value{
              {"type", "input_audio"},
              {"input_audio", json::Value{{"data", b64.data}, {"format", std::move(format)}}}};
        } else {
          warn_dropped(
              "openai-compat: video chat input is not supported by this provider; video content "
              "dropped.");
          return std::nullopt;
        }
      },
      part);
}

json::Value message_content_to_wire(const llm::MessageContent& content) {
  return content_blocks(content, image_content_to_wire, content_part_to_wire);
}

// The first element is the text, the second the media. A tool_result takes precedence over the
// message content, and within it an llm_override takes precedence over the data; the message
// content is read when there is no tool_result.
std::pair<std::string, std::vector<llm::ContentPart>> content_as_text(
    const llm::ChatMessage& message, llm::ProviderId caller) {
  std::pair<std::string, std::vector<llm::ContentPart>> out;
  if (message.role != llm::Role::Tool) return out;
  if (const auto& result = message.tool_result) {
    if (!result->llm_override) {
      out.first = json_as_text(result->data);
      return out;
    }
    std::visit(
        [&](const auto& payload) {
          using P = std::decay_t<decltype(payload)>;
          if constexpr (std::is_same_v<P, llm::payload::Text>) {
            out.first = payload.text;
          } else if constexpr (std::is_same_v<P, llm::payload::Json>) {
            out.first = json_as_text(payload.value);
          } else if constexpr (std::is_same_v<P, llm::payload::Parts>) {
            out.first = split_parts(payload.parts, out.second);
          } else {
            // A provider-raw payload is meant for one wire family. If it belongs to another
            // provider, the plain result data is sent in its place, so the tool call still gets an
            // answer.
            out.first = json_as_text(payload.provider == caller ? payload.value : result->data);
          }
        },
        *result->llm_override);
    return out;
  }
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    out.first = *text;
  } else if (const auto* image = std::get_if<llm::ImageContent>(&message.content)) {
    out.second.emplace_back(*image);
  } else {
    out.first = split_parts(std::get<std::vector<llm::ContentPart>>(message.content), out.second);
  }
  return out;
}

// Messages are built first, then the settings. Optional settings that are unset leave their key
// out of the body, rather than sending null or a default.
json::Value build_chat_body(const llm::CompletionRequest& request, std::string_view default_model,
                            bool stream, const Dialect& dialect) {
  json::Value messages = json::Value::array();
  for (const auto& message : request.messages) {
    json::Value wire = json::Value::object();
    wire["role"] = std::string(llm::role_name(message.role));
    std::vector<llm::ContentPart> media;
    if (message.role == llm::Role::Tool) {
      // dialect.provider decides whether a provider-raw tool payload is used, so the same message
      // can give different text under the OpenAI, compatible and Azure dialects.
      auto [text, parts] = content_as_text(message, dialect.provider);
      wire["content"] = std::move(text);
      media = std::move(parts);
    } else {
      wire["content"] = message_content_to_wire(message.content);
    }
    if (message.tool_call_id) wire["tool_call_id"] = *message.tool_call_id;
    if (!message.tool_calls.empty()) {
      json::Value calls = json::Value::array();
      for (const auto& call : message.tool_calls) calls.push_back(tool_call_to_wire(call));
      wire["tool_calls"] = std::move(calls);
      const auto* text = std::get_if<std::string>(&message.content);
      // Runs after the content was set above and replaces it: an empty string next to tool calls
      // is sent as null, while "Checking" next to tool calls keeps its text.
      if (text == nullptr || text->empty()) wire["content"] = nullptr;
    }
    // The tool message goes in before its media, so the user message that carries the media
    // follows the result it belongs to.
    messages.push_back(std::move(wire));
    if (!media.empty()) {
      json::Value parts = json::Value::array();
      for (const auto& part : media) {
        if (auto part_wire = content_part_to_wire(part)) parts.push_back(std::move(*part_wire));
      }
      // When all the media was dropped, no user message is added, since its content would be an
      // empty list.
      if (!parts.empty())
        messages.push_back(json::Value{{"role", "user"}, {"content", std::move(parts)}});
    }
  }

  json::Value body = json::Value::object();
  // The request's own model wins over the default. The Azure wrapper passes an empty default,
  // which is not used because its dialect turns send_model off.
  if (dialect.send_model)
    body["model"] = request.model ? *request.model : std::string(default_model);
  body["messages"] = std::move(messages);
  // A stream asks for nothing more: servers that refuse members they do not know refuse
  // "stream_options", and the counts a server sends unasked are read all the same.
  body["stream"] = stream;
  if (request.temperature) body["temperature"] = float_setting(*request.temperature);
  // The key differs by dialect: "max_tokens" for the compatible one, "max_completion_tokens" for
  // OpenAI and Azure.
  if (request.max_tokens) body[std::string(dialect.max_tokens_key)] = *request.max_tokens;
  if (request.top_p) body["top_p"] = float_setting(*request.top_p);
  if (request.response_format)
    body["response_format"] = response_format_to_wire(*request.response_format);
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const auto& tool : request.tools) {
      tools.push_back(json::Value{{"type", "function"},
                                  {"function", json::Value{{"name", tool.name},
                                                           {"description", tool.description},
                                                           {"parameters", tool.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  // Off for Azure, whose body therefore leaves out these three members even when the request sets
  // them.
  if (dialect.send_media_settings) {
    if (request.modalities) {
      json::Value list = json::Value::array();
      for (const auto& m : *request.modalities) list.push_back(m);
      body["modalities"] = std::move(list);
    }
    if (request.image_config) body["image_config"] = *request.image_config;
    if (request.audio_config) body["audio"] = *request.audio_config;
  }
  return body;
}

}  // namespace vornex::providers::openai
