// Tool definitions offered to a model, tool calls it asks for, and tool outputs with their
// overrides.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/content_part.h"
#include "llm/usage.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::llm {

/// One invocation a model asked for; `arguments` is kept as given (a string stays a string).
struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments;
  bool operator==(const ToolCall&) const = default;
};

/// A tool offered to a model: its name, what it does and the JSON schema of its input.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;
  bool operator==(const ToolDefinition&) const = default;
};

namespace payload {

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

struct Json {
  json::Value value;
  bool operator==(const Json&) const = default;
};

struct Parts {
  std::vector<ContentPart> parts;
  bool operator==(const Parts&) const = default;
};

/// Sent unchanged to the named provider only; every other provider ignores it.
struct ProviderRaw {
  ProviderId provider = ProviderId::OpenAi;
  json::Value value;
  bool operator==(const ProviderRaw&) const = default;
};

constexpr auto serde_schema(serde::tag_t<Text>) {
  return serde::record<Text>("Text", serde::field("text", &Text::text));
}
constexpr auto serde_schema(serde::tag_t<Json>) {
  return serde::record<Json>("Json", serde::field("value", &Json::value));
}
constexpr auto serde_schema(serde::tag_t<Parts>) {
  return serde::record<Parts>("Parts", serde::field("parts", &Parts::parts));
}
constexpr auto serde_schema(serde::tag_t<ProviderRaw>) {
  return serde::record<ProviderRaw>("ProviderRaw", serde::field("provider", &ProviderRaw::provider),
                                    serde::field("value", &ProviderRaw::value));
}

}  // namespace payload

/// What the model sees of a tool result instead of the default conversion of its data.
using LlmPayload = std::variant<payload::Text, payload::Json, payload::Parts, payload::ProviderRaw>;

namespace payload {

/// Tagged by "kind": {"kind": "text", "text": "..."}.
constexpr auto serde_schema(serde::tag_t<LlmPayload>) {
  return serde::internally_tagged<LlmPayload>(
      "LlmPayload", "kind", serde::Rename::SnakeCase, serde::alt<Text>("Text"),
      serde::alt<Json>("Json"), serde::alt<Parts>("Parts"), serde::alt<ProviderRaw>("ProviderRaw"));
}

}  // namespace payload

/// A tool result: data for callers, and optionally what the model should see instead.
struct ToolOutput {
  json::Value data;
  std::optional<LlmPayload> llm_override;
  bool operator==(const ToolOutput&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<ToolCall>) {
  using T = ToolCall;
  return serde::record<T>("ToolCall", serde::field("id", &T::id), serde::field("name", &T::name),
                          serde::field("arguments", &T::arguments));
}
constexpr auto serde_schema(serde::tag_t<ToolDefinition>) {
  using T = ToolDefinition;
  return serde::record<T>("ToolDefinition", serde::field("name", &T::name),
                          serde::field("description", &T::description),
                          serde::field("parameters", &T::parameters));
}
// The override may be left off the end of the array form.
constexpr auto serde_schema(serde::tag_t<ToolOutput>) {
  using T = ToolOutput;
  return serde::record<T>("ToolOutput", serde::field("data", &T::data),
                          serde::field("llm_override", &T::llm_override).defaulted());
}

}  // namespace vornex::llm
