// Operations on message content and the building of tool-result messages.
#include "llm/message.h"

namespace vornex::llm {

namespace {

// Reads message content in whichever of its three forms it holds, and builds and reads back
// tool-result messages. The typed getters share one scan of the part list and return pointers into
// the caller's content, so these dangle once that content is destroyed or its part list is
// changed. Tool results take one of two routes, content text or tool_result, and the view checks
// tool_result first.
template <class Record>
std::vector<const Record*> parts_of(const MessageContent& content) {
  std::vector<const Record*> out;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    for (const auto& part : *parts) {
      if (const auto* record = std::get_if<Record>(&part)) out.push_back(record);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> message_content_text(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  const auto* parts = std::get_if<std::vector<ContentPart>>(&content);
  if (parts == nullptr) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& part : *parts) {
    const auto* text = std::get_if<TextPart>(&part);
    if (text == nullptr) continue;
    // Tests whether a text part was seen, not whether the text is non-empty: parts "" and "a" give
    // "\na", and a list without text parts stays none.
    if (joined) {
      joined->push_back('\n');
      joined->append(text->text);
    } else {
      joined = text->text;
    }
  }
  return joined;
}

// An empty string still becomes one empty text part, not an empty list.
std::vector<ContentPart> as_parts(const MessageContent& content) {
  return std::visit(
      [](const auto& form) -> std::vector<ContentPart> {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, std::string>) {
          return {TextPart{form}};
        } else if constexpr (std::is_same_v<Form, ImageContent>) {
          return {form};
        } else {
          return form;
        }
      },
      content);
}

std::vector<const FileContent*> file_parts(const MessageContent& content) {
  return parts_of<FileContent>(content);
}
std::vector<const AudioContent*> audio_parts(const MessageContent& content) {
  return parts_of<AudioContent>(content);
}
std::vector<const VideoContent*> video_parts(const MessageContent& content) {
  return parts_of<VideoContent>(content);
}

std::vector<const ImageContent*> image_parts(const MessageContent& content) {
  if (const auto* image = std::get_if<ImageContent>(&content)) return {image};
  return parts_of<ImageContent>(content);
}

std::optional<ToolResultView> tool_result_view(const ChatMessage& message) {
  if (message.role != Role::Tool) return std::nullopt;
  // Content without text, such as a lone image, reads as an empty string here.
  if (!message.tool_result) return ToolResultView{message_content_text(message.content).value_or(std::string())};
  const ToolOutput& result = *message.tool_result;
  // The data is copied, but the override points into `message`, which must outlive the view.
  return ToolResultView{result.data, result.llm_override ? &*result.llm_override : nullptr};
}

ChatMessage new_tool_result_message(std::string tool_call_id, std::string tool_name,
                                    ToolOutput output) {
  ChatMessage message;
  message.role = Role::Tool;
  message.tool_call_id = std::move(tool_call_id);
  message.name = std::move(tool_name);
  // A plain string result travels as text; anything structured, or an override for the
  // model, travels whole in tool_result so each provider can convert it its own way.
  if (!output.llm_override && output.data.is_string()) {
    message.content = output.data.get<std::string>();
  } else {
    message.content = std::string();
    // Null data without an override leaves tool_result unset, so tool_result_view later reports an
    // empty string, not null.
    if (output.llm_override || !output.data.is_null()) message.tool_result = std::move(output);
  }
  return message;
}

}  // namespace vornex::llm
