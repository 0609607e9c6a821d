// Tool definitions offered to a model, tool calls it asks for, and tool outputs with their overrides.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/content_part.h"
#include "llm/usage.h"
#include "serde/json_value.h"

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

}  // namespace payload

/// What the model sees of a tool result instead of the default conversion of its data.
using LlmPayload = std::variant<payload::Text, payload::Json, payload::Parts, payload::ProviderRaw>;

/// A tool result: data for callers, and optionally what the model should see instead.
struct ToolOutput {
  json::Value data;
  std::optional<LlmPayload> llm_override;
  bool operator==(const ToolOutput&) const = default;
};

}  // namespace vornex::llm
