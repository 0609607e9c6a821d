// Building the Gemini content body: contents with their parts, function calls and responses,
// the system instruction, generation settings and function declarations.
#include "providers/gemini/request.h"

#include "base/url.h"
#include "llm/json.h"
#include "providers/common/dropped_content.h"
#include "providers/common/http_error.h"
#include "providers/common/request_values.h"
#include "runtime/log.h"

namespace vornex::providers {

namespace {

// Turns a completion request into the JSON body and URL of a Gemini call.
// build_gemini_request_body walks the messages once, in order: system texts are gathered into one
// instruction, and the others become contents with the role "user" or "model". Parts go through
// gemini_part, which hands everything but text to media_part; a source that cannot be sent comes
// back as no value and is left out by the caller. Settings and tools are added last, and only when
// the request has them. No state is kept between calls.
constexpr std::string_view kLogTarget = "vornex::providers::gemini";

/// A media part from its source, or none when the source cannot be sent.
std::optional<json::Value> media_part(const llm::ImageSource& source, const std::string& mime,
                                      DroppedKind kind) {
  using namespace llm::source;
  return std::visit(
      [&](const auto& s) -> std::optional<json::Value> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Url>) {
          // The link is passed on as a reference; nothing is downloaded here.
          return json::Value{{"fileData", {{"mimeType", mime}, {"fileUri", s.url}}}};
        } else if constexpr (std::is_same_v<S, Base64>) {
          return json::Value{{"inlineData", {{"mimeType", mime}, {"data", s.data}}}};
        } else if constexpr (std::is_same_v<S, File>) {
          VX_WARN(kLogTarget,
                  "gemini: local file source is not supported \u2014 use a URL or base64 source "
                  "instead; {} content dropped.",
                  dropped_kind_name(kind));
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, ProviderFile>) {
          // A file id means something only to the provider that holds the file, so an id from
          // another provider is dropped instead of sent.
          if (s.provider == llm::ProviderId::Gemini)
            return json::Value{{"fileData", {{"mimeType", mime}, {"fileUri", s.id}}}};
          warn_provider_file_rehost(llm::ProviderId::Gemini, s.provider, s.id,
                                    dropped_kind_name(kind));
          return std::nullopt;
        } else {
          // What remains is a bare handle, with neither bytes nor a link to put into a part.
          warn_unresolved_content_handle(llm::ProviderId::Gemini, s.handle, kind);
          return std::nullopt;
        }
      },
      source);
}

json::Value text_part(std::string text) {
  return json::Value{{"text", std::move(text)}};
}

json::Value content(std::string_view role, json::Value parts) {
  return json::Value{{"role", role}, {"parts", std::move(parts)}};
}

/// The function response of a tool message with a tool-call id, and its extra parts.
std::pair<json::Value, std::vector<llm::ContentPart>> function_response(
    const llm::ChatMessage& message) {
  // Without a structured result the response comes from the message content. The text "ok" gives
  // {"result": "ok"}; a lone image gives an empty object and travels as an extra part, since it
  // has no text to put there.
  if (!message.tool_result) {
    if (const auto* text = std::get_if<std::string>(&message.content))
      return {json::Value{{"result", *text}}, {}};
    if (const auto* image = std::get_if<llm::ImageContent>(&message.content))
      return {json::Value::object(), {llm::ContentPart{*image}}};
    return split_tool_result_parts(std::get<std::vector<llm::ContentPart>>(message.content));
  }
  const llm::ToolOutput& result = *message.tool_result;
  // An override replaces the result data for the model; without one the data itself is sent,
  // wrapped if it is not an object.
  if (!result.llm_override) return {gemini_function_response_object(result.data), {}};
  return std::visit(
      [&](const auto& o) -> std::pair<json::Value, std::vector<llm::ContentPart>> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, llm::payload::Text>) {
          return {json::Value{{"result", o.text}}, {}};
        } else if constexpr (std::is_same_v<O, llm::payload::Json>) {
          return {gemini_function_response_object(o.value), {}};
        } else if constexpr (std::is_same_v<O, llm::payload::Parts>) {
          return split_tool_result_parts(o.parts);
        } else {
          // A provider-specific value fits only the service it names. Gemini's own goes out
          // untouched; for any other provider the override is ignored and the plain result data is
          // used.
          if (o.provider == llm::ProviderId::Gemini) return {o.value, {}};
          return {gemini_function_response_object(result.data), {}};
        }
      },
      *result.llm_override);
}

/// The response format as generation settings: the JSON MIME type, and a schema unless the
/// format only asks for some JSON object.
void add_response_format(json::Value& config, const json::Value& format) {
  if (!wants_structured_output(format)) return;
  // Set before the shape of the format is examined, so that the early returns below keep it.
  config["responseMimeType"] = "application/json";
  // {"type": "json_object"} sets no schema. {"type": "json_schema", "json_schema": {"schema": S}}
  // sends just S, without the wrapper. A bare schema falls through to the end and is sent as it
  // is.
  if (format.is_object()) {
    auto type = format.find("type");
    if (type != format.end() && *type == "json_object") return;
    auto inner = format.find("json_schema");
    if (type != format.end() && *type == "json_schema" && inner != format.end() &&
        inner->is_object()) {
      if (auto schema = inner->find("schema"); schema != inner->end()) {
        config["responseSchema"] = *schema;
        return;
      }
    }
  }
  config["responseSchema"] = format;
}

}  // namespace

std::optional<json::Value> gemini_image_part(const llm::ImageContent& image) {
  // The part always carries a mimeType, so an image that names none is sent as PNG; audio and
  // video have fallbacks of their own in gemini_part.
  return media_part(image.source, image.media_type.value_or("image/png"), DroppedKind::Image);
}

std::optional<json::Value> gemini_part(const llm::ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::optional<json::Value> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, llm::TextPart>) {
          return text_part(p.text);
        } else if constexpr (std::is_same_v<P, llm::ImageContent>) {
          return gemini_image_part(p);
        } else if constexpr (std::is_same_v<P, llm::AudioContent>) {
          return media_part(p.source, p.media_type.value_or("audio/mp3"), DroppedKind::Audio);
        } else if constexpr (std::is_same_v<P, llm::VideoContent>) {
          return media_part(p.source, p.media_type.value_or("video/mp4"), DroppedKind::Video);
        } else {
          // The last alternative passes its own media type, with no fallback.
          return media_part(p.source, p.media_type, DroppedKind::File);
        }
      },
      part);
}

// The result is always an array and may be empty: a part that cannot be sent leaves no placeholder
// behind.
json::Value gemini_message_parts(const llm::ChatMessage& message) {
  json::Value parts = json::Value::array();
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    parts.push_back(text_part(*text));
  } else if (const auto* image = std::get_if<llm::ImageContent>(&message.content)) {
    if (auto part = gemini_image_part(*image)) parts.push_back(std::move(*part));
  } else {
    for (const auto& p : std::get<std::vector<llm::ContentPart>>(message.content)) {
      if (auto part = gemini_part(p)) parts.push_back(std::move(*part));
    }
  }
  return parts;
}

std::pair<json::Value, std::vector<llm::ContentPart>> split_tool_result_parts(
    const std::vector<llm::ContentPart>& parts) {
  // Optional rather than an empty string, so that a single empty text still gives {"result": ""}
  // and only a result with no text part gives {}.
  std::optional<std::string> joined;
  std::vector<llm::ContentPart> rest;
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<llm::TextPart>(&part)) {
      // The texts "a" and "b" with an image between them give "a\nb" here and the image in `rest`;
      // the position of the image among the texts is not kept.
      joined = joined ? *joined + "\n" + text->text : text->text;
    } else {
      rest.push_back(part);
    }
  }
  json::Value response = json::Value::object();
  if (joined) response["result"] = std::move(*joined);
  return {std::move(response), std::move(rest)};
}

json::Value gemini_function_response_object(const json::Value& value) {
  // The response field of a function response takes an object, so 7 becomes {"result": 7}, and
  // arrays and strings are wrapped the same way.
  if (value.is_object()) return value;
  return json::Value{{"result", value}};
}

json::Value build_gemini_request_body(const llm::CompletionRequest& request) {
  json::Value contents = json::Value::array();
  // System messages may stand anywhere in the conversation. They never enter `contents`; "A" and
  // "B" are joined with a blank line as "A\n\nB" and sent once as the system instruction.
  std::optional<std::string> system;
  for (const auto& message : request.messages) {
    switch (message.role) {
      case llm::Role::System:
        if (auto text = message_content_text(message.content))
          system = system ? *system + "\n\n" + *text : std::move(*text);
        break;
      case llm::Role::Assistant: {
        json::Value parts = gemini_message_parts(message);
        // A turn that only calls tools can have "" as its content, which would put an empty text
        // part ahead of the calls. The filter runs only when there are calls, so a plain assistant
        // turn keeps its parts as they are.
        if (!message.tool_calls.empty()) {
          json::Value kept = json::Value::array();
          for (auto& part : parts) {
            // Media parts have no "text" key and therefore pass the filter.
            auto text = part.find("text");
            if (text != part.end() && text->is_string() &&
                text->get_ref<const std::string&>().empty())
              continue;
            kept.push_back(std::move(part));
          }
          for (const auto& call : message.tool_calls) {
            // Only the name and arguments are sent, not the call's id; the later functionResponse
            // refers to the function by name as well.
            kept.push_back({{"functionCall", {{"name", call.name}, {"args", call.arguments}}}});
          }
          parts = std::move(kept);
        }
        contents.push_back(content("model", std::move(parts)));
        break;
      }
      case llm::Role::Tool:
        // The id decides the form: with one, the message becomes a functionResponse, and without
        // one it is sent below as ordinary user content.
        if (message.tool_call_id) {
          auto [response, extra] = function_response(message);
          json::Value call = {
              {"functionResponse",
               {{"name", message.name.value_or("unknown")}, {"response", std::move(response)}}}};
          contents.push_back(content("user", json::Value::array({std::move(call)})));
          // Media from the result follows in a second user content, after the response it belongs
          // to. If every extra part is dropped, that content is not added at all.
          json::Value media = json::Value::array();
          for (const auto& part : extra) {
            if (auto p = gemini_part(part)) media.push_back(std::move(*p));
          }
          if (!media.empty()) contents.push_back(content("user", std::move(media)));
          break;
        }
        contents.push_back(content("user", gemini_message_parts(message)));
        break;
      case llm::Role::User:
        contents.push_back(content("user", gemini_message_parts(message)));
        break;
    }
  }

  json::Value body = json::Value::object();
  body["contents"] = std::move(contents);
  if (system) body["systemInstruction"] = {{"parts", json::Value::array({text_part(*system)})}};
  json::Value config = json::Value::object();
  if (request.temperature) config["temperature"] = json_float(*request.temperature);
  if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
  if (request.top_p) config["topP"] = json_float(*request.top_p);
  if (request.response_format) add_response_format(config, *request.response_format);
  // Without any setting the key is left out entirely instead of being sent as an empty object.
  if (!config.empty()) body["generationConfig"] = std::move(config);
  if (!request.tools.empty()) {
    json::Value declarations = json::Value::array();
    for (const auto& tool : request.tools) {
      declarations.push_back({{"name", tool.name},
                              {"description", tool.description},
                              {"parameters", tool.parameters}});
    }
    // All functions share a single tools entry. Of the nested braces, the outer pair is the
    // array's list, the next the one object in it, and the inner its key and value.
    body["tools"] = json::Value::array({{{"functionDeclarations", std::move(declarations)}}});
  }
  return body;
}

std::string gemini_completion_url(std::string_view base_url, std::string_view model) {
  // The model id goes into the path as given, so it must already be fit for a URL path.
  return base::join_url(base_url, "models/" + std::string(model) + ":generateContent");
}

std::string gemini_streaming_url(std::string_view base_url, std::string_view model) {
  // alt=sse asks for server-sent events, whose data GeminiStreamState::on_data takes one event at
  // a time.
  return base::join_url(base_url,
                        "models/" + std::string(model) + ":streamGenerateContent?alt=sse");
}

}  // namespace vornex::providers
