// rez language-model routing, bodies, replies and streamed answers.
#include "providers/rez/llm.h"

#include <utility>

#include "providers/common/dropped_content.h"
#include "providers/common/event_stream.h"
#include "providers/common/http_error.h"
#include "providers/openai/request_body.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers::rez {
namespace {

using K = LlmRoute::Kind;
// Routes a completion request to a rez endpoint, builds that endpoint's JSON body and reads its
// reply or stream back into the shared types. resolve_route may switch a prompt route to its
// video, audio or vision variant; route_path and body_format then give the path and one of three
// formats. build_llm_body and parse_llm_response both branch on body_format, so a reply must be
// read with the route its request was built for. Chat bodies and tool-message text come from the
// openai builder. For streams, a state struct turns one event into at most one item.
constexpr std::string_view kTarget = "vornex::providers::rez";

void warn(std::string_view message) {
  log::event(log::Level::Warn, kTarget, message);
}

// Null when the content is a plain string or a single image. The pointer refers into the message
// and must not outlive it.
const std::vector<llm::ContentPart>* parts_of(const llm::ChatMessage& m) {
  return std::get_if<std::vector<llm::ContentPart>>(&m.content);
}

template <class Part>
bool has_part(const llm::ChatMessage& m) {
  const auto* parts = parts_of(m);
  if (parts == nullptr) return false;
  for (const llm::ContentPart& p : *parts) {
    if (std::holds_alternative<Part>(p)) return true;
  }
  return false;
}

// An image can be the whole content as well as one part of a list, so both forms are checked.
bool has_image(const llm::ChatMessage& m) {
  return std::holds_alternative<llm::ImageContent>(m.content) || has_part<llm::ImageContent>(m);
}

json::Value float_or_null(float v) {
  return openai::float_setting(v);
}

// Writes the settings shared by the Responses and Prompt bodies; unset ones add no key. The
// response format goes out as given, without the wrapping of bare schemas that the chat builder
// does.
void sampling(json::Value& body, const llm::CompletionRequest& request, bool top_p,
              const char* max_key) {
  if (request.temperature) body["temperature"] = float_or_null(*request.temperature);
  if (request.max_tokens) body[max_key] = *request.max_tokens;
  if (top_p && request.top_p) body["top_p"] = float_or_null(*request.top_p);
  if (request.response_format) body["response_format"] = *request.response_format;
}

std::string compact(const json::Value& v) {
  return openai::compact_json(v);
}

// --- Responses input parts
// ---------------------------------------------------------------------------

std::optional<json::Value> responses_image(const llm::ImageSource& source,
                                           const std::optional<std::string>& media_type) {
  using namespace llm::source;
  if (const auto* u = std::get_if<Url>(&source)) {
    return json::Value{{"type", "input_image"}, {"image_url", u->url}};
  }
  if (const auto* b = std::get_if<Base64>(&source)) {
    // Base64 data is sent as a data URL in the same member as a normal URL; without a media type
    // it is labelled image/png.
    return json::Value{
        {"type", "input_image"},
        {"image_url", "data:" + media_type.value_or("image/png") + ";base64," + b->data}};
  }
  if (const auto* f = std::get_if<ProviderFile>(&source)) {
    // File ids of these two providers are sent as they are. An id from elsewhere would mean
    // nothing to this API, so that image is dropped with a warning.
    if (f->provider == llm::ProviderId::OpenAi || f->provider == llm::ProviderId::Responses) {
      return json::Value{{"type", "input_image"}, {"file_id", f->id}};
    }
    warn(
        "rez Responses API: a provider file of another provider needs a content store to be "
        "rehosted; image content dropped.");
    return std::nullopt;
  }
  if (const auto* h = std::get_if<Handle>(&source)) {
    warn_unresolved_content_handle(llm::ProviderId::Responses, h->handle, DroppedKind::Image);
    return std::nullopt;
  }
  warn(
      "rez Responses API: local file source is not supported — use a URL or base64 source instead; "
      "image content dropped.");
  return std::nullopt;
}

// text_type is "output_text" for assistant messages and "input_text" for other roles; it affects
// text parts alone.
std::optional<json::Value> responses_part(const llm::ContentPart& part, const char* text_type) {
  using namespace llm::source;
  if (const auto* t = std::get_if<llm::TextPart>(&part)) {
    return json::Value{{"type", text_type}, {"text", t->text}};
  }
  if (const auto* i = std::get_if<llm::ImageContent>(&part))
    return responses_image(i->source, i->media_type);
  if (const auto* f = std::get_if<llm::FileContent>(&part)) {
    // The source decides the second member: a URL or base64 data fills "file_url", an OpenAI or
    // Responses file fills "file_id". The filename is added for each of them when present.
    json::Value out = {{"type", "input_file"}};
    if (const auto* u = std::get_if<Url>(&f->source)) {
      out["file_url"] = u->url;
    } else if (const auto* b = std::get_if<Base64>(&f->source)) {
      out["file_url"] = "data:" + f->media_type + ";base64," + b->data;
    } else if (const auto* p = std::get_if<ProviderFile>(&f->source);
               p != nullptr && (p->provider == llm::ProviderId::OpenAi ||
                                p->provider == llm::ProviderId::Responses)) {
      out["file_id"] = p->id;
    } else {
      warn(
          "rez Responses API: this file source is not supported — use a URL or base64 source "
          "instead; file content dropped.");
      return std::nullopt;
    }
    if (f->filename) out["filename"] = *f->filename;
    return out;
  }
  if (const auto* a = std::get_if<llm::AudioContent>(&part)) {
    if (const auto* b = std::get_if<Base64>(&a->source)) {
      std::string format = "mp3";
      // The 6 skips "audio/", so "audio/wav" gives "wav". Without that prefix the format stays
      // "mp3".
      if (a->media_type && a->media_type->starts_with("audio/")) format = a->media_type->substr(6);
      return json::Value{{"type", "input_audio"},
                         {"input_audio", {{"data", b->data}, {"format", format}}}};
    }
    warn(
        "rez Responses API: audio URL inputs are not supported; pass base64 data via "
        "AudioContent::from_base64 instead. Audio content dropped.");
    return std::nullopt;
  }
  warn("rez Responses API: video chat input is not supported; video content dropped.");
  return std::nullopt;
}

// --- prompt bodies
// ---------------------------------------------------------------------------------

/// A URL the prompt endpoints can fetch: a URL, or a rez provider file.
std::optional<std::string> prompt_url(const llm::ImageSource& source, DroppedKind kind) {
  using namespace llm::source;
  if (const auto* u = std::get_if<Url>(&source)) return u->url;
  if (const auto* f = std::get_if<ProviderFile>(&source)) {
    // The id of a rez file is itself the URL, so it is passed on unchanged.
    if (f->provider == llm::ProviderId::Rez) return f->id;
    warn(
        "rez: a provider file of another provider needs a content store to be rehosted; content "
        "dropped.");
    return std::nullopt;
  }
  if (const auto* h = std::get_if<Handle>(&source)) {
    warn_unresolved_content_handle(llm::ProviderId::Rez, h->handle, kind);
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes between entries, never before the first: "a" and "b" with "\n" give
    // "a\nb", and an empty list gives an empty string.
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// --- replies
// ----------------------------------------------------------------------------------------

struct OaiFunction {
  std::string name;
  // JSON text inside a string; arguments_of parses it.
  std::string arguments;
};
// Belongs to this file's unnamed namespace and is a different type from the record of the same
// name in the openai namespace.
struct OaiToolCall {
  std::string id;
  OaiFunction function;
};
// Carries the reasoning under both member names servers use; parse_llm_response prefers
// "reasoning".
struct ChatMessageReply {
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
};
struct ChatChoice {
  ChatMessageReply message;
  std::optional<std::string> finish_reason;
};
struct CompletionDetails {
  std::uint32_t reasoning_tokens = 0;
};
// Used by both the chat and the Responses reply. The counts are optional so that usage_of can tell
// a missing total from a total of zero.
struct Usage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<CompletionDetails> completion_tokens_details;
};
struct ChatReply {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<ChatChoice> choices;
  std::optional<Usage> usage;
};
// The output items stay raw JSON because their shape depends on their "type"; parse_llm_response
// sorts them out.
struct ResponsesReply {
  std::vector<json::Value> output;
  std::optional<Usage> usage;
};
// The reply of the prompt endpoints. A set error makes the whole reply a failure, whatever the
// output holds.
struct PromptReply {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<bool> partial;
};

// The serialisation engine finds a record's schema by overload on the tag type. The strings are
// the JSON member names, so changing one changes what is read from the wire, while renaming a C++
// member does not.
constexpr auto serde_schema(serde::tag_t<OaiFunction>) {
  return serde::record<OaiFunction>("OaiFunction", serde::field("name", &OaiFunction::name),
                                    serde::field("arguments", &OaiFunction::arguments));
}
constexpr auto serde_schema(serde::tag_t<OaiToolCall>) {
  return serde::record<OaiToolCall>("OaiToolCall", serde::field("id", &OaiToolCall::id),
                                    serde::field("function", &OaiToolCall::function));
}
constexpr auto serde_schema(serde::tag_t<ChatMessageReply>) {
  using T = ChatMessageReply;
  return serde::record<T>("RezOpenAiChatMessage", serde::field("content", &T::content),
                          serde::field("tool_calls", &T::tool_calls).defaulted(),
                          serde::field("reasoning_content", &T::reasoning_content),
                          serde::field("reasoning", &T::reasoning));
}
constexpr auto serde_schema(serde::tag_t<ChatChoice>) {
  return serde::record<ChatChoice>("RezOpenAiChatChoice",
                                   serde::field("message", &ChatChoice::message),
                                   serde::field("finish_reason", &ChatChoice::finish_reason));
}
constexpr auto serde_schema(serde::tag_t<CompletionDetails>) {
  return serde::record<CompletionDetails>(
      "RezOpenAiCompletionDetails",
      serde::field("reasoning_tokens", &CompletionDetails::reasoning_tokens).defaulted());
}
// The aliases let one record read both namings: chat replies say "prompt_tokens" and
// "completion_tokens", Responses replies say "input_tokens" and "output_tokens".
constexpr auto serde_schema(serde::tag_t<Usage>) {
  using T = Usage;
  return serde::record<T>(
      "RezOpenAiUsage", serde::field("prompt_tokens", &T::prompt_tokens).alias("input_tokens"),
      serde::field("completion_tokens", &T::completion_tokens).alias("output_tokens"),
      serde::field("total_tokens", &T::total_tokens),
      serde::field("completion_tokens_details", &T::completion_tokens_details));
}
constexpr auto serde_schema(serde::tag_t<ChatReply>) {
  using T = ChatReply;
  return serde::record<T>("RezOpenAiChatResponse", serde::field("id", &T::id),
                          serde::field("model", &T::model), serde::field("choices", &T::choices),
                          serde::field("usage", &T::usage));
}
constexpr auto serde_schema(serde::tag_t<ResponsesReply>) {
  using T = ResponsesReply;
  return serde::record<T>("RezOpenAiResponsesResponse",
                          serde::field("output", &T::output).defaulted(),
                          serde::field("usage", &T::usage));
}
constexpr auto serde_schema(serde::tag_t<PromptReply>) {
  using T = PromptReply;
  return serde::record<T>("RezLlmResponse", serde::field("output", &T::output),
                          serde::field("error", &T::error), serde::field("partial", &T::partial));
}

// No usage object gives no usage, rather than a set of zeros. Within an object, a missing prompt
// or completion count is taken as 0.
std::optional<llm::TokenUsage> usage_of(const std::optional<Usage>& u) {
  if (!u) return std::nullopt;
  llm::TokenUsage t{};
  t.prompt_tokens = u->prompt_tokens.value_or(0);
  t.completion_tokens = u->completion_tokens.value_or(0);
  // A total sent by the server is trusted even if it differs from the sum. Without one, 12 prompt
  // and 5 completion tokens give 17.
  t.total_tokens = u->total_tokens
                       ? *u->total_tokens
                       : static_cast<std::uint32_t>(t.prompt_tokens + t.completion_tokens);
  if (u->completion_tokens_details)
    t.reasoning_tokens = u->completion_tokens_details->reasoning_tokens;
  return t;
}

llm::ReasoningTrace reasoning(std::string text) {
  return llm::ReasoningTrace{std::move(text), std::nullopt, false, std::nullopt};
}

// Text that is not JSON, including an empty string, gives a null value. This differs from
// openai::parse_tool_arguments, which keeps such text as a string.
json::Value arguments_of(std::string_view text) {
  serde::Result<json::Value> v = serde::parse_json_text(text);
  return v ? std::move(*v) : json::Value();
}

// Puts the newline before the new text, and only if something is already there, so the result
// neither starts nor ends with an added newline.
void append_line(std::string& to, const std::string& text) {
  if (!to.empty()) to += '\n';
  to += text;
}

}  // namespace

// Picks the endpoint variant from the media in the whole conversation, not just the last message.
// An image in an early message therefore keeps later turns on the vision route.
LlmRoute resolve_route(LlmRoute configured, bool auto_route_modality,
                       const std::vector<llm::ChatMessage>& messages) {
  if (!auto_route_modality) return configured;
  // Only the two general prompt routes are switched. An OpenAI-format route, or a modality chosen
  // by hand, is kept as configured.
  if (configured.kind != K::OpenRouter && configured.kind != K::AnyLlm) return configured;
  bool image = false, audio = false, video = false;
  for (const llm::ChatMessage& m : messages) {
    image = image || has_image(m);
    audio = audio || has_part<llm::AudioContent>(m);
    video = video || has_part<llm::VideoContent>(m);
  }
  // The new route's kind no longer tells which family it came from, so this flag carries it on to
  // route_path.
  bool any_llm = configured.kind == K::AnyLlm;
  // The order sets the priority: video, then audio, then images. A conversation with an image and
  // an audio clip takes the audio route.
  if (video) return {K::Video, any_llm, configured.enterprise};
  if (audio) return {K::Audio, any_llm, configured.enterprise};
  if (image) return {K::Vision, any_llm, configured.enterprise};
  return configured;
}

// The family applies to the three modality routes, and the enterprise suffix to all prompt routes
// but not to the OpenAI-format ones. An enterprise audio route with any_llm set gives
// "rez-ai/any-llm/audio/enterprise"; without any_llm and enterprise it gives
// "openrouter/router/audio".
std::string route_path(const LlmRoute& route) {
  auto tier = [&](std::string base) { return route.enterprise ? base + "/enterprise" : base; };
  std::string family = route.any_llm ? "rez-ai/any-llm" : "openrouter/router";
  switch (route.kind) {
    case K::OpenAiChat:
      return "openrouter/router/openai/v1/chat/completions";
    case K::OpenAiResponses:
      return "openrouter/router/openai/v1/responses";
    case K::OpenAiEmbeddings:
      return "openrouter/router/openai/v1/embeddings";
    case K::OpenRouter:
      return tier("openrouter/router");
    case K::AnyLlm:
      return tier("rez-ai/any-llm");
    case K::Vision:
      return tier(family + "/vision");
    case K::Audio:
      return tier(family + "/audio");
    case K::Video:
      return tier(family + "/video");
  }
  // Reached only if kind holds a value outside the cases above.
  return {};
}

BodyFormat body_format(const LlmRoute& route) {
  switch (route.kind) {
    case K::OpenAiChat:
    case K::OpenAiEmbeddings:
      return BodyFormat::Chat;
    case K::OpenAiResponses:
      return BodyFormat::Responses;
    // Covers OpenRouter, AnyLlm and the three modality routes. A new kind falls in here too,
    // unless it gets a case of its own.
    default:
      return BodyFormat::Prompt;
  }
}

// Flattens the conversation into one "input" list, where messages, function calls and function
// outputs are separate items. One message can therefore add several items, and their order follows
// the conversation.
json::Value build_responses_body(const std::string& model, const llm::CompletionRequest& request) {
  json::Value body = json::Value::object();
  body["model"] = request.model.value_or(model);
  json::Value input = json::Value::array();
  for (const llm::ChatMessage& m : request.messages) {
    if (m.role == llm::Role::Tool) {
      // Asking as Responses means a provider-raw tool payload is used if it was made for that
      // provider; otherwise the plain result data is sent.
      auto [text, extra] = openai::content_as_text(m, llm::ProviderId::Responses);
      input.push_back({{"type", "function_call_output"},
                       {"call_id", m.tool_call_id.value_or("")},
                       {"output", text}});
      json::Value parts = json::Value::array();
      for (const llm::ContentPart& p : extra) {
        if (auto part = responses_part(p, "input_text")) parts.push_back(std::move(*part));
      }
      // A function output holds text, so the tool's media follows in a user message. Nothing is
      // added when no part could be sent.
      if (!parts.empty()) input.push_back({{"role", "user"}, {"content", std::move(parts)}});
      continue;
    }
    // Assistant turns are replayed as the model's own output, which has its own text type in this
    // format.
    const char* text_type = m.role == llm::Role::Assistant ? "output_text" : "input_text";
    json::Value content = json::Value::array();
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      content.push_back({{"type", text_type}, {"text", *text}});
    } else if (const auto* image = std::get_if<llm::ImageContent>(&m.content)) {
      if (auto part = responses_image(image->source, image->media_type))
        content.push_back(std::move(*part));
    } else {
      // The dereference relies on the two branches above having ruled out a string and a single
      // image, which leaves the parts list.
      for (const llm::ContentPart& p : *parts_of(m)) {
        if (auto part = responses_part(p, text_type)) content.push_back(std::move(*part));
      }
    }
    input.push_back({{"role", llm::role_name(m.role)}, {"content", std::move(content)}});
    // Calls are added after the assistant message that made them and before the tool outputs of
    // later messages. The call_id here must match the call_id of the output that answers it.
    for (const llm::ToolCall& c : m.tool_calls) {
      input.push_back({{"type", "function_call"},
                       {"call_id", c.id},
                       {"name", c.name},
                       {"arguments", compact(c.arguments)}});
    }
  }
  body["input"] = std::move(input);
  if (!request.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const llm::ToolDefinition& t : request.tools) {
      tools.push_back({{"type", "function"},
                       {"name", t.name},
                       {"description", t.description},
                       {"parameters", t.parameters}});
    }
    body["tools"] = std::move(tools);
  }
  // In this format the limit is called "max_output_tokens", and passing false leaves top_p out of
  // the body.
  sampling(body, request, false, "max_output_tokens");
  return body;
}

// Flattens the conversation into one prompt string, because these endpoints take no message list.
// System text goes to its own member, other roles become labelled lines, and media is collected as
// URLs. A user "Hi" and an assistant "Hello" give "User: Hi\n\nAssistant: Hello".
json::Value build_prompt_body(const std::string& model, const llm::CompletionRequest& request,
                              LlmRoute::Kind modality) {
  std::vector<std::string> lines;
  std::vector<std::string> system;
  std::vector<std::string> images;
  std::optional<std::string> audio_url;
  std::optional<std::string> video_url;
  for (const llm::ChatMessage& m : request.messages) {
    std::string text;
    std::optional<std::string> message_audio;
    std::optional<std::string> message_video;
    if (const auto* t = std::get_if<std::string>(&m.content)) {
      text = *t;
    } else if (const auto* image = std::get_if<llm::ImageContent>(&m.content)) {
      if (auto url = prompt_url(image->source, DroppedKind::Image))
        images.push_back(std::move(*url));
    } else {
      std::vector<std::string> texts;
      for (const llm::ContentPart& p : *parts_of(m)) {
        if (const auto* tp = std::get_if<llm::TextPart>(&p)) {
          texts.push_back(tp->text);
        } else if (const auto* ip = std::get_if<llm::ImageContent>(&p)) {
          if (auto url = prompt_url(ip->source, DroppedKind::Image))
            images.push_back(std::move(*url));
        } else if (const auto* ap = std::get_if<llm::AudioContent>(&p)) {
          auto url = prompt_url(ap->source, DroppedKind::Audio);
          // Keeps the first usable audio clip of the message; prompt_url still runs for later
          // ones, so their warnings are logged.
          if (url && !message_audio) message_audio = std::move(url);
        } else if (const auto* vp = std::get_if<llm::VideoContent>(&p)) {
          auto url = prompt_url(vp->source, DroppedKind::Video);
          if (url && !message_video) message_video = std::move(url);
        }
      }
      text = join(texts, "\n");
    }
    // The first message with a usable clip wins over the whole conversation, because these
    // endpoints are sent a single audio or video URL.
    if (!audio_url) audio_url = std::move(message_audio);
    if (!video_url) video_url = std::move(message_video);
    // A message without text adds no line, but its media has already been collected above; moving
    // this check up would lose it.
    if (text.empty()) continue;
    switch (m.role) {
      case llm::Role::System:
        system.push_back(std::move(text));
        break;
      case llm::Role::User:
        lines.push_back("User: " + text);
        break;
      case llm::Role::Assistant:
        lines.push_back("Assistant: " + text);
        break;
      case llm::Role::Tool:
        lines.push_back("Tool result: " + text);
        break;
    }
  }
  json::Value body = json::Value::object();
  body["prompt"] = join(lines, "\n\n");
  if (!system.empty()) body["system_prompt"] = join(system, "\n\n");
  // Media is sent when the route matches its kind. On a video route, for instance, collected
  // images and audio are not put in the body.
  if (modality == K::Vision && !images.empty()) body["image_urls"] = images;
  if (modality == K::Audio && audio_url) body["audio_url"] = *audio_url;
  if (modality == K::Video && video_url) body["video_url"] = *video_url;
  body["model"] = request.model.value_or(model);
  sampling(body, request, true, "max_tokens");
  return body;
}

// The route must already be resolved: its kind selects the format and, for prompt bodies, the
// media member that is sent.
json::Value build_llm_body(const std::string& model, const llm::CompletionRequest& request,
                           const LlmRoute& route) {
  switch (body_format(route)) {
    case BodyFormat::Chat: {
      json::Value body = openai::build_chat_completions_body(request, model, false);
      // The shared builder always writes "stream"; this body goes out without that member.
      body.erase("stream");
      return body;
    }
    case BodyFormat::Responses:
      return build_responses_body(model, request);
    case BodyFormat::Prompt:
      return build_prompt_body(model, request, route.kind);
  }
  return {};
}

llm::Result<llm::CompletionResponse> parse_llm_response(const LlmRoute& route,
                                                        const std::string& fallback_model,
                                                        const json::Value& reply) {
  llm::CompletionResponse r;
  // The default for all formats. The chat branch replaces it when the reply names a model; the
  // Responses and Prompt branches keep it.
  r.model = fallback_model;
  switch (body_format(route)) {
    case BodyFormat::Chat: {
      serde::Result<ChatReply> read = serde::from_json_value<ChatReply>(reply);
      if (!read)
        return std::unexpected(
            llm::VornexError::serialization("rez openai chat parse: " + read.error().message()));
      if (read->choices.empty())
        return std::unexpected(llm::VornexError::serialization("rez openai chat: no choices"));
      // Further choices are ignored. The reference points into read, so the moves below empty that
      // record.
      ChatChoice& choice = read->choices.front();
      r.content = std::move(choice.message.content);
      for (OaiToolCall& c : choice.message.tool_calls) {
        r.tool_calls.push_back(
            {std::move(c.id), std::move(c.function.name), arguments_of(c.function.arguments)});
      }
      // "reasoning" is preferred, and "reasoning_content" is the fallback for servers that use
      // that name.
      if (choice.message.reasoning)
        r.reasoning = reasoning(std::move(*choice.message.reasoning));
      else if (choice.message.reasoning_content)
        r.reasoning = reasoning(std::move(*choice.message.reasoning_content));
      r.finish_reason = std::move(choice.finish_reason);
      if (read->model) r.model = std::move(*read->model);
      r.usage = usage_of(read->usage);
      return r;
    }
    case BodyFormat::Responses: {
      serde::Result<ResponsesReply> read = serde::from_json_value<ResponsesReply>(reply);
      if (!read)
        return std::unexpected(llm::VornexError::serialization("rez openai responses parse: " +
                                                               read.error().message()));
      // An answer may be spread over several items and parts. Text and reasoning are gathered
      // separately and joined with newlines, so "A" and "B" give "A\nB".
      std::string text;
      std::string thinking;
      for (const json::Value& item : read->output) {
        // Items without a string type are skipped, and so are types not handled below, so a new
        // item type does not fail the reply.
        if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) continue;
        const std::string type = item["type"].get<std::string>();
        const json::Value* content = item.contains("content") ? &item["content"] : nullptr;
        if (type == "message" && content != nullptr && content->is_array()) {
          for (const json::Value& e : *content) {
            // Message parts of another type are left out of the answer text.
            if (e.is_object() && e.value("type", json::Value()) == "output_text" &&
                e.contains("text") && e["text"].is_string()) {
              append_line(text, e["text"].get<std::string>());
            }
          }
        } else if (type == "reasoning" && content != nullptr && content->is_array()) {
          for (const json::Value& e : *content) {
            if (e.is_object() && e.contains("text") && e["text"].is_string())
              append_line(thinking, e["text"].get<std::string>());
          }
        } else if (type == "function_call") {
          // A function call of the Responses format is a tool call.
          auto str = [&](const char* key) {
            return item.contains(key) && item[key].is_string() ? item[key].get<std::string>()
                                                               : std::string();
          };
          // "call_id" is the id a later function output refers to, so it comes first; "id" serves
          // when "call_id" is missing or empty.
          std::string id = str("call_id");
          if (id.empty()) id = str("id");
          r.tool_calls.push_back({std::move(id), str("name"), arguments_of(str("arguments"))});
        }
      }
      // Content stays unset when no text was found, as in a reply that holds nothing but function
      // calls.
      if (!text.empty()) r.content = std::move(text);
      if (!thinking.empty()) r.reasoning = reasoning(std::move(thinking));
      r.usage = usage_of(read->usage);
      return r;
    }
    case BodyFormat::Prompt: {
      serde::Result<PromptReply> read = serde::from_json_value<PromptReply>(reply);
      if (!read)
        return std::unexpected(
            llm::VornexError::serialization("rez prompt-string parse: " + read.error().message()));
      // Checked before the output is used, so a partial answer that comes with an error is not
      // returned as a success.
      if (read->error) return std::unexpected(llm::VornexError::request("rez: " + *read->error));
      r.content = std::move(read->output);
      // This reply format has no finish reason of its own, so a reply without an error counts as a
      // normal stop.
      r.finish_reason = "stop";
      return r;
    }
  }
  return r;
}

// --- streams
// ---------------------------------------------------------------------------------------

namespace {

/// Cumulative "output" events: each delivers the part of the answer not yet delivered.
struct PromptStreamState {
  // Number of bytes of the answer already delivered, not a number of events or characters.
  std::size_t emitted = 0;
  // Set by an error or by the final event; events that follow are then ignored.
  bool done = false;

  // Each event repeats the answer so far. After "Hel" a following "Hello" gives the delta "lo",
  // and emitted goes from 3 to 5. This relies on each output starting with the text of the one
  // before.
  std::optional<llm::StreamItem> on_data(std::string_view data) {
    if (done) return std::nullopt;
    serde::Result<json::Value> v = serde::parse_json_text(data);
    if (!v || !v->is_object() || v->empty()) return std::nullopt;  // "[DONE]" and noise
    // An error ends the stream, and output in the same event is not delivered.
    if (v->contains("error") && (*v)["error"].is_string()) {
      done = true;
      return llm::StreamItem(
          std::unexpected(llm::VornexError::request("rez: " + (*v)["error"].get<std::string>())));
    }
    std::string output = v->contains("output") && (*v)["output"].is_string()
                             ? (*v)["output"].get<std::string>()
                             : "";
    // Counts as partial unless the event says "partial": false, so an event without the member
    // does not end the answer.
    bool partial =
        !(v->contains("partial") && (*v)["partial"].is_boolean()) || (*v)["partial"].get<bool>();
    llm::StreamChunk chunk;
    if (output.size() > emitted) {
      chunk.delta = output.substr(emitted);
      emitted = output.size();
    } else if (partial) {
      // Nothing new and not final, so no empty chunk is sent.
      return std::nullopt;
    }
    // The final event gives a chunk even without new text, because that chunk carries the finish
    // reason.
    if (!partial) {
      done = true;
      chunk.finish_reason = "stop";
    }
    return llm::StreamItem(std::move(chunk));
  }
  // All text was delivered as it arrived, so nothing is held back for the end of the body.
  std::optional<llm::StreamItem> on_end() { return std::nullopt; }
};

/// Typed Responses events: text and reasoning deltas, function calls, and the final event.
struct ResponsesStreamState {
  // Keeps nothing between events: each event is mapped by its own "type". Unknown types, and data
  // that is not a JSON object, give no item.
  std::optional<llm::StreamItem> on_data(std::string_view data) {
    serde::Result<json::Value> v = serde::parse_json_text(data);
    if (!v || !v->is_object()) return std::nullopt;
    std::string type = v->value("type", "");
    llm::StreamChunk chunk;
    if (type == "response.output_text.delta") {
      chunk.delta = v->value("delta", "");
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
      chunk.reasoning_delta = v->value("delta", "");
    } else if (type == "response.output_item.done" && v->contains("item") &&
               (*v)["item"].is_object() && (*v)["item"].value("type", "") == "function_call") {
      const json::Value& item = (*v)["item"];
      // A function call is taken whole from its finished item, so the arguments are complete when
      // parsed. Events that bring arguments piece by piece match no branch and are skipped.
      chunk.tool_calls.push_back({item.value("call_id", item.value("id", "")),
                                  item.value("name", ""),
                                  arguments_of(item.value("arguments", ""))});
    } else if (type == "response.completed") {
      chunk.finish_reason = "stop";
    } else if (type == "response.incomplete") {
      // An incomplete response is reported as "length" whatever the reason given in the event.
      chunk.finish_reason = "length";
    } else if (type == "response.failed" || type == "error") {
      // The most specific text wins: the message inside response.error, then a message at the top
      // level of the event, then this default.
      std::string message = "rez responses stream failed";
      if (v->contains("response") && (*v)["response"].is_object() &&
          (*v)["response"].contains("error") && (*v)["response"]["error"].is_object()) {
        message = (*v)["response"]["error"].value("message", message);
      } else if (v->contains("message") && (*v)["message"].is_string()) {
        message = (*v)["message"].get<std::string>();
      }
      return llm::StreamItem(std::unexpected(llm::VornexError::request("rez: " + message)));
    } else {
      return std::nullopt;
    }
    return llm::StreamItem(std::move(chunk));
  }
  std::optional<llm::StreamItem> on_end() { return std::nullopt; }
};

}  // namespace

// The returned stream takes over the body. SseParser splits it into events, and a fresh
// PromptStreamState tracks the delivered text, so a state is never shared between answers.
llm::ChunkStreamPtr prompt_stream(http::HttpBodyStream body) {
  return std::make_unique<EventChunkStream<PromptStreamState, SseParser>>(std::move(body));
}
llm::ChunkStreamPtr responses_stream(http::HttpBodyStream body) {
  return std::make_unique<EventChunkStream<ResponsesStreamState, SseParser>>(std::move(body));
}

}  // namespace vornex::providers::rez
