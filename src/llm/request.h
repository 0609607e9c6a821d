// The completion request every model accepts, and the typed builder of its response format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.h"
#include "llm/tool.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::llm {

struct CompletionRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<json::Value> response_format;  // opaque to the data model
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> modalities;
  std::optional<json::Value> image_config;
  std::optional<json::Value> audio_config;

  CompletionRequest() = default;
  /// A request of these messages, no tools and every optional field none.
  explicit CompletionRequest(std::vector<ChatMessage> msgs) : messages(std::move(msgs)) {}

  bool operator==(const CompletionRequest&) const = default;
};

/// A hint on the shape of the answer: "text", "json_object" or "json_schema".
class ResponseFormat {
 public:
  static ResponseFormat text() { return ResponseFormat("text"); }
  static ResponseFormat json_object() { return ResponseFormat("json_object"); }
  static ResponseFormat json_schema(std::string name, json::Value schema, bool strict = true);

  std::string_view kind() const { return kind_; }
  /// The schema name for "json_schema", none otherwise.
  const std::optional<std::string>& schema_name() const { return schema_name_; }
  /// The schema for "json_schema", none otherwise.
  const std::optional<json::Value>& schema() const { return schema_; }
  /// The strict flag for "json_schema", false otherwise.
  bool strict() const { return strict_; }

  /// The flat dictionary form that goes into a request's `response_format`.
  json::Value to_value() const;
  /// "ResponseFormat(kind=\"...\")".
  std::string repr() const;

 private:
  explicit ResponseFormat(std::string kind) : kind_(std::move(kind)) {}

  std::string kind_;
  std::optional<std::string> schema_name_;
  std::optional<json::Value> schema_;
  bool strict_ = false;
};

// ---- JSON forms -----------------------------------------------------------------------

// Messages and tools are required (an absent "tools" is an error, not an empty list); the
// array form needs all ten elements.
constexpr auto serde_schema(serde::tag_t<CompletionRequest>) {
  using T = CompletionRequest;
  return serde::record<T>(
      "CompletionRequest", serde::field("messages", &T::messages), serde::field("tools", &T::tools),
      serde::field("temperature", &T::temperature), serde::field("max_tokens", &T::max_tokens),
      serde::field("top_p", &T::top_p), serde::field("response_format", &T::response_format),
      serde::field("model", &T::model), serde::field("modalities", &T::modalities),
      serde::field("image_config", &T::image_config),
      serde::field("audio_config", &T::audio_config));
}

}  // namespace vornex::llm
