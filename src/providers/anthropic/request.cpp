// Building the Anthropic Messages body: system text, message list, content blocks, tools.
#include "providers/anthropic/request.h"

#include "llm/json.h"
#include "providers/common/content_blocks.h"
#include "providers/common/dropped_content.h"
#include "providers/common/http_error.h"
#include "providers/common/request_values.h"
#include "runtime/log.h"

namespace vornex::providers {

namespace {

// Translates a provider-neutral completion request into the JSON body of a Messages call. The body
// builder walks the messages once: system messages are gathered into one top-level string, and the
// others go through message_entry, which picks the role and delegates to the helpers for content
// blocks, tool calls or tool results. Helpers that return an optional use an empty one to mean
// that the content is dropped after a warning, so one unsupported part does not fail the request.
// No state is kept between calls.
constexpr std::string_view kLogTarget = "vornex::providers::anthropic";
// Used when the request sets no limit; the API requires max_tokens, so the field cannot simply be
// left out.
constexpr std::uint32_t kDefaultMaxTokens = 4096;

/// The "source" of an image or document block, or none when the source cannot be sent.
std::optional<json::Value> block_source(const llm::ImageSource& source,
                                        const std::string& media_type, DroppedKind kind) {
  using namespace llm::source;
  // Each alternative either yields a source object or logs why it is dropped. Only the Base64
  // branch uses media_type; a URL or file id is sent without it.
  return std::visit(
      [&](const auto& s) -> std::optional<json::Value> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Url>) {
          return json::Value{{"type", "url"}, {"url", s.url}};
        } else if constexpr (std::is_same_v<S, Base64>) {
          return json::Value{{"type", "base64"}, {"media_type", media_type}, {"data", s.data}};
        } else if constexpr (std::is_same_v<S, File>) {
          VX_WARN(kLogTarget,
                  "anthropic: local file source is not supported \u2014 use a URL or base64 "
                  "source instead; {} content dropped.",
                  kind == DroppedKind::Image ? "image" : "file");
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, ProviderFile>) {
          // A file id means something only to the provider that issued it, so an id from another
          // provider is dropped rather than sent.
          if (s.provider == llm::ProviderId::Anthropic)
            return json::Value{{"type", "file"}, {"file_id", s.id}};
          warn_provider_file_rehost(llm::ProviderId::Anthropic, s.provider, s.id,
                                    dropped_kind_name(kind));
          return std::nullopt;
        } else {
          // Catches the remaining alternative, which must have a `handle` member; a new source
          // type without one fails to compile here.
          warn_unresolved_content_handle(llm::ProviderId::Anthropic, s.handle, kind);
          return std::nullopt;
        }
      },
      source);
}

std::optional<json::Value> image_block(const llm::ImageContent& image) {
  // The image/png fallback matters only for base64 data, where the source must state a media type.
  auto source =
      block_source(image.source, image.media_type.value_or("image/png"), DroppedKind::Image);
  // Without a source the whole block goes, since an image block with no source would be invalid.
  if (!source) return std::nullopt;
  return json::Value{{"type", "image"}, {"source", std::move(*source)}};
}

std::optional<json::Value> part_block(const llm::ContentPart& part) {
  // Text always yields a block, images and files do so only if their source can be sent, and audio
  // and video never do.
  return std::visit(
      [](const auto& p) -> std::optional<json::Value> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, llm::TextPart>) {
          return json::Value{{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, llm::ImageContent>) {
          return image_block(p);
        } else if constexpr (std::is_same_v<P, llm::FileContent>) {
          auto source = block_source(p.source, p.media_type, DroppedKind::Document);
          if (!source) return std::nullopt;
          return json::Value{{"type", "document"}, {"source", std::move(*source)}};
        } else if constexpr (std::is_same_v<P, llm::AudioContent>) {
          VX_WARN(kLogTarget,
                  "anthropic: audio chat input is not supported; audio content dropped.");
          return std::nullopt;
        } else {
          // This is the catch-all branch: a new part type added to the variant would land here and
          // be reported as video unless it gets its own branch above.
          VX_WARN(kLogTarget,
                  "anthropic: video chat input is not supported; video content dropped.");
          return std::nullopt;
        }
      },
      part);
}

json::Value message_content(const llm::MessageContent& content) {
  // The shared walker gets the two converters as callbacks, so the service's block shapes stay in
  // this file.
  return content_blocks(content, image_block, part_block);
}

// Wraps a JSON value as text, because tool result content takes a string or a list of blocks, not
// a bare object. For example {"a":1} becomes [{"type":"text","text":"{\"a\":1}"}].
json::Value compact_text_block_list(const json::Value& value) {
  auto written = serde::to_json_text(value);
  // If the serialiser refuses the value, the plain dump takes over and replaces invalid UTF-8, so
  // a result is still produced.
  json::Value text = written ? std::move(*written)
                             : value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return json::Value::array({json::Value{{"type", "text"}, {"text", std::move(text)}}});
}

/// A JSON string goes as that string; anything else as one text block of its JSON text.
json::Value default_tool_result_content(const json::Value& data) {
  if (data.is_string()) return data;
  return compact_text_block_list(data);
}

// Picks the content in order of preference: the override meant for the model, then the tool's
// data, and, when the message has no structured result, its plain text or an empty string.
json::Value tool_result_content(const llm::ChatMessage& message) {
  if (!message.tool_result) {
    return json::Value(message_content_text(message.content).value_or(""));
  }
  const llm::ToolOutput& result = *message.tool_result;
  if (!result.llm_override) return default_tool_result_content(result.data);
  return std::visit(
      [&](const auto& o) -> json::Value {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, llm::payload::Text>) {
          return o.text;
        } else if constexpr (std::is_same_v<O, llm::payload::Json>) {
          if (o.value.is_string()) return o.value;
          return compact_text_block_list(o.value);
        } else if constexpr (std::is_same_v<O, llm::payload::Parts>) {
          auto parts = serde::to_json_value(o.parts);
          // Parts that cannot be serialised leave an empty list, so the tool call still gets its
          // result block.
          return parts ? std::move(*parts) : json::Value::array();
        } else {
          // A provider-specific payload is passed through untouched only when it was made for this
          // service. For another provider its value is ignored and the tool's ordinary data is
          // sent instead.
          if (o.provider == llm::ProviderId::Anthropic) return o.value;
          return default_tool_result_content(result.data);
        }
      },
      *result.llm_override);
}

json::Value assistant_with_tool_calls(const llm::ChatMessage& message) {
  json::Value blocks = json::Value::array();
  // Empty text is skipped because the API rejects empty text blocks; an assistant turn that only
  // calls tools therefore starts with its tool_use block.
  if (auto text = message_content_text(message.content); text && !text->empty()) {
    blocks.push_back({{"type", "text"}, {"text", std::move(*text)}});
  }
  for (const auto& call : message.tool_calls) {
    // The id must go out unchanged: the later tool_result block refers to it through tool_use_id.
    blocks.push_back(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
  }
  return blocks;
}

json::Value message_entry(const llm::ChatMessage& message) {
  using llm::Role;
  // The API takes only user and assistant turns here, so all other roles end up as "user". System
  // messages do not reach this switch, as the caller filters them out first.
  switch (message.role) {
    case Role::Assistant:
      if (!message.tool_calls.empty())
        return {{"role", "assistant"}, {"content", assistant_with_tool_calls(message)}};
      return {{"role", "assistant"}, {"content", message_content(message.content)}};
    case Role::Tool:
      // Without a call id the result cannot be tied to a tool_use block, so the message falls back
      // to ordinary user content.
      if (message.tool_call_id) {
        json::Value block = {{"type", "tool_result"},
                             {"tool_use_id", *message.tool_call_id},
                             {"content", tool_result_content(message)}};
        return {{"role", "user"}, {"content", json::Value::array({std::move(block)})}};
      }
      return {{"role", "user"}, {"content", message_content(message.content)}};
    default:
      return {{"role", "user"}, {"content", message_content(message.content)}};
  }
}

}  // namespace

std::string json_schema_instruction(const json::Value& response_format) {
  // Points into the caller's value to avoid a copy, and by default at the whole of it: a bare
  // schema is used as it stands.
  const json::Value* schema = &response_format;
  if (response_format.is_object()) {
    auto type = response_format.find("type");
    auto inner = response_format.find("json_schema");
    // Unwraps the form {"type":"json_schema","json_schema":{"schema":S}} to S. If any piece is
    // absent, the pointer stays on the whole value.
    if (type != response_format.end() && *type == "json_schema" && inner != response_format.end() &&
        inner->is_object()) {
      if (auto s = inner->find("schema"); s != inner->end()) schema = &*s;
    }
  }
  auto pretty = serde::to_json_text(*schema, serde::Style::Pretty);
  return "You must respond with a JSON object that matches this exact JSON Schema:\n\n" +
         (pretty ? *pretty : schema->dump(2, ' ', false, json::Value::error_handler_t::replace)) +
         "\n\nRespond with ONLY the JSON object \u2014 no other text, no markdown, no code fences.";
}

json::Value build_anthropic_request_body(const llm::CompletionRequest& request,
                                         std::string_view default_model, bool stream) {
  json::Value messages = json::Value::array();
  // Empty until a system text or instruction turns up, which lets the "system" field be omitted
  // altogether.
  std::optional<std::string> system;
  for (const auto& message : request.messages) {
    if (message.role == llm::Role::System) {
      if (auto text = message_content_text(message.content)) {
        // System texts are joined in message order with a blank line, wherever they stood in the
        // conversation: "A" and "B" give "A\n\nB".
        system = system ? *system + "\n\n" + *text : std::move(*text);
      }
      continue;
    }
    messages.push_back(message_entry(message));
  }
  if (request.response_format && wants_structured_output(*request.response_format)) {
    std::string instruction = json_schema_instruction(*request.response_format);
    // The instruction goes before the caller's system text, so the two are joined as instruction,
    // blank line, system text.
    system = system ? instruction + "\n\n" + *system : std::move(instruction);
  }

  json::Value body = json::Value::object();
  // Always set; the provider reads this field back with at("model") after the body is built.
  body["model"] = request.model ? *request.model : std::string(default_model);
  body["messages"] = std::move(messages);
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  body["stream"] = stream;
  if (system) body["system"] = std::move(*system);
  // Unset sampling settings are left out rather than sent as null, so the service applies its own
  // defaults.
  if (request.temperature) body["temperature"] = json_float(*request.temperature);
  if (request.top_p) body["top_p"] = json_float(*request.top_p);
  // An empty tool list adds no "tools" field.
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const auto& tool : request.tools) {
      tools.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"input_schema", tool.parameters}});
    }
    body["tools"] = std::move(tools);
  }
  return body;
}

}  // namespace vornex::providers
