// Typed pieces of content lifted out of model text, and the scan that finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serde/json_value.h"

namespace vornex::llm {

namespace artifact {

struct Svg {
  std::string content;
  std::optional<std::string> title;
  bool operator==(const Svg&) const = default;
};

struct CodeBlock {
  std::optional<std::string> language;
  std::string content;
  std::optional<std::string> filename;
  bool operator==(const CodeBlock&) const = default;
};

struct Markdown {
  std::string content;
  bool operator==(const Markdown&) const = default;
};

struct Mermaid {
  std::string content;
  bool operator==(const Mermaid&) const = default;
};

struct Html {
  std::string content;
  bool operator==(const Html&) const = default;
};

struct Latex {
  std::string content;
  bool operator==(const Latex&) const = default;
};

struct Json {
  json::Value content;
  bool operator==(const Json&) const = default;
};

/// A producer-defined payload; `name` is its own kind, distinct from the outer "custom".
struct Custom {
  std::string name;
  std::string content;
  json::Value metadata;
  bool operator==(const Custom&) const = default;
};

}  // namespace artifact

/// An artifact; the variant index is the order of the "kind" names.
using Artifact = std::variant<artifact::Svg, artifact::CodeBlock, artifact::Markdown, artifact::Mermaid,
                              artifact::Html, artifact::Latex, artifact::Json, artifact::Custom>;

/// Finds the closed fenced blocks, then the raw "<svg ...</svg>" runs outside them; never fails.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace vornex::llm
