// Chat messages: roles, the three content forms, and the operations other layers call on content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/content_part.h"
#include "llm/tool.h"
#include "serde/schema.h"

namespace vornex::llm {

enum class Role : std::uint8_t { System, User, Assistant, Tool };

inline constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};

/// The written form of a role ("assistant").
constexpr std::string_view role_name(Role role) {
  return kRoleNames[static_cast<int>(role)];
}

/// The role of a prompt template; there is no tool role.
enum class TemplateRole : std::uint8_t { System, User, Assistant };

inline constexpr std::string_view kTemplateRoleNames[] = {"system", "user", "assistant"};

/// The payload of a message: plain text, one image, or a list of parts (index order is the
/// order in which a reader tries the forms).
using MessageContent = std::variant<std::string, ImageContent, std::vector<ContentPart>>;

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::vector<ToolCall> tool_calls;
  std::optional<ToolOutput> tool_result;

  bool operator==(const ChatMessage&) const = default;
};

/// The text of a content: the string, the text parts joined with "\n", or none.
std::optional<std::string> message_content_text(const MessageContent& content);

/// The content as a list of parts (a copy).
std::vector<ContentPart> as_parts(const MessageContent& content);

/// The file, audio or video records of a parts content, in order; empty for the other forms.
std::vector<const FileContent*> file_parts(const MessageContent& content);
std::vector<const AudioContent*> audio_parts(const MessageContent& content);
std::vector<const VideoContent*> video_parts(const MessageContent& content);

/// The images of a content: the single image, or the image of every image part, in order.
std::vector<const ImageContent*> image_parts(const MessageContent& content);

/// What a tool message hands back: its data and the override the model sees instead.
struct ToolResultView {
  json::Value data;
  const LlmPayload* llm_override = nullptr;  // into the message; none when unset
};

/// None unless the role is tool; the stored tool result, or else the message's text as a JSON
/// string (empty when it has none; never parsed).
std::optional<ToolResultView> tool_result_view(const ChatMessage& message);

/// The tool message that carries `output` back to the model as the answer to one tool call.
ChatMessage new_tool_result_message(std::string tool_call_id, std::string tool_name,
                                    ToolOutput output);

// ---- JSON forms -----------------------------------------------------------------------

/// "system", "user", "assistant", "tool"; also {"user": null}.
constexpr auto serde_schema(serde::tag_t<Role>) {
  return serde::enumeration<Role>("Role", "system", "user", "assistant", "tool");
}
constexpr auto serde_schema(serde::tag_t<TemplateRole>) {
  return serde::enumeration<TemplateRole>("TemplateRole", "system", "user", "assistant");
}

/// Untagged: a string, an image record, or an array of parts, tried in that order.
constexpr auto serde_schema(serde::tag_t<MessageContent>) {
  return serde::untagged<MessageContent>("MessageContent", serde::newtype<std::string>("Text"),
                                         serde::alt<ImageContent>("Image"),
                                         serde::newtype<std::vector<ContentPart>>("Parts"));
}

// Role and content are required; the array form may end after any later field.
constexpr auto serde_schema(serde::tag_t<ChatMessage>) {
  using T = ChatMessage;
  return serde::record<T>("ChatMessage", serde::field("role", &T::role),
                          serde::field("content", &T::content),
                          serde::field("tool_call_id", &T::tool_call_id).defaulted(),
                          serde::field("name", &T::name).defaulted(),
                          serde::field("tool_calls", &T::tool_calls).defaulted().skip_if_empty(),
                          serde::field("tool_result", &T::tool_result).defaulted());
}

}  // namespace vornex::llm
