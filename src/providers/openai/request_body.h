// Chat-completions request bodies in the OpenAI, OpenAI-compatible and Azure dialects, and the
// content mapping every OpenAI-format builder shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/message.h"
#include "llm/request.h"
#include "llm/usage.h"
#include "serde/json_value.h"

namespace vornex::providers::openai {

/// What differs between the dialects of one body builder.
struct Dialect {
  std::string_view max_tokens_key;  // "max_completion_tokens" or "max_tokens"
  llm::ProviderId provider;         // whose provider-raw tool payloads are sent
  bool send_model = true;           // Azure: the deployment picks the model
  bool send_media_settings = true;  // "modalities", "image_config", "audio"

  static constexpr Dialect openai() {
    return {"max_completion_tokens", llm::ProviderId::OpenAi, true, true};
  }
  static constexpr Dialect compat() {
    return {"max_tokens", llm::ProviderId::OpenAiCompat, true, true};
  }
  static constexpr Dialect azure() {
    return {"max_completion_tokens", llm::ProviderId::Azure, false, false};
  }
};

/// The body of one chat-completions call. Content the wire format cannot carry is left out,
/// each part with one warning; nothing here fails.
json::Value build_chat_body(const llm::CompletionRequest& request, std::string_view default_model,
                            bool stream, const Dialect& dialect);

inline json::Value build_chat_completions_body(const llm::CompletionRequest& request,
                                               std::string_view default_model, bool stream) {
  return build_chat_body(request, default_model, stream, Dialect::openai());
}
inline json::Value build_compat_chat_body(const llm::CompletionRequest& request,
                                          std::string_view default_model, bool stream) {
  return build_chat_body(request, default_model, stream, Dialect::compat());
}
inline json::Value build_azure_request_body(const llm::CompletionRequest& request, bool stream) {
  return build_chat_body(request, {}, stream, Dialect::azure());
}

/// A message's content on the wire: a string, or a list of parts with unsendable ones left out.
json::Value message_content_to_wire(const llm::MessageContent& content);

/// One content part on the wire, or none when it cannot be sent (after its warning).
std::optional<json::Value> content_part_to_wire(const llm::ContentPart& part);

/// An image part on the wire, or none when it cannot be sent (after its warning).
std::optional<json::Value> image_content_to_wire(const llm::ImageContent& image);

/// The text a tool message carries for `caller`'s wire family, and the media parts that must
/// travel in a separate user message; empty for any other role.
std::pair<std::string, std::vector<llm::ContentPart>> content_as_text(
    const llm::ChatMessage& message, llm::ProviderId caller);

/// A float setting as the body writes it: widened to double, null when not finite.
json::Value float_setting(float value);

/// The response format as sent: a format object ("json_schema", "json_object" or "text") as it
/// is, a bare schema wrapped as the "structured_output" JSON-schema format.
json::Value response_format_to_wire(const json::Value& format);

/// Compact JSON text of a value (a string value is written quoted); empty if it cannot be written.
std::string compact_json(const json::Value& value);

}  // namespace vornex::providers::openai
