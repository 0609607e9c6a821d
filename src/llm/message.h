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

namespace vornex::llm {

enum class Role : std::uint8_t { System, User, Assistant, Tool };

inline constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};

/// The written form of a role ("assistant").
constexpr std::string_view role_name(Role role) { return kRoleNames[static_cast<int>(role)]; }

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

/// The tool message that carries `output` back to the model as the answer to one tool call.
ChatMessage new_tool_result_message(std::string tool_call_id, std::string tool_name, ToolOutput output);

}  // namespace vornex::llm
