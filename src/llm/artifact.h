// Typed pieces of content lifted out of model text, and the scan that finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serde/json_value.h"
#include "serde/schema.h"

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

// Absent optional strings are written as null, never left out.
constexpr auto serde_schema(serde::tag_t<Svg>) {
  return serde::record<Svg>("Svg", serde::field("content", &Svg::content),
                            serde::field("title", &Svg::title).null_when_none());
}
constexpr auto serde_schema(serde::tag_t<CodeBlock>) {
  using T = CodeBlock;
  return serde::record<T>("CodeBlock", serde::field("language", &T::language).null_when_none(),
                          serde::field("content", &T::content),
                          serde::field("filename", &T::filename).null_when_none());
}
constexpr auto serde_schema(serde::tag_t<Markdown>) {
  return serde::record<Markdown>("Markdown", serde::field("content", &Markdown::content));
}
constexpr auto serde_schema(serde::tag_t<Mermaid>) {
  return serde::record<Mermaid>("Mermaid", serde::field("content", &Mermaid::content));
}
constexpr auto serde_schema(serde::tag_t<Html>) {
  return serde::record<Html>("Html", serde::field("content", &Html::content));
}
constexpr auto serde_schema(serde::tag_t<Latex>) {
  return serde::record<Latex>("Latex", serde::field("content", &Latex::content));
}
constexpr auto serde_schema(serde::tag_t<Json>) {
  return serde::record<Json>("Json", serde::field("content", &Json::content));
}
constexpr auto serde_schema(serde::tag_t<Custom>) {
  return serde::record<Custom>("Custom", serde::field("name", &Custom::name),
                               serde::field("content", &Custom::content),
                               serde::field("metadata", &Custom::metadata).defaulted());
}

}  // namespace artifact

/// An artifact; the variant index is the order of the "kind" names.
using Artifact =
    std::variant<artifact::Svg, artifact::CodeBlock, artifact::Markdown, artifact::Mermaid,
                 artifact::Html, artifact::Latex, artifact::Json, artifact::Custom>;

namespace artifact {

/// Tagged by "kind": {"kind": "code_block", "language": null, "content": "...", "filename": null}.
constexpr auto serde_schema(serde::tag_t<Artifact>) {
  return serde::internally_tagged<Artifact>(
      "Artifact", "kind", serde::Rename::SnakeCase, serde::alt<Svg>("Svg"),
      serde::alt<CodeBlock>("CodeBlock"), serde::alt<Markdown>("Markdown"),
      serde::alt<Mermaid>("Mermaid"), serde::alt<Html>("Html"), serde::alt<Latex>("Latex"),
      serde::alt<Json>("Json"), serde::alt<Custom>("Custom"));
}

}  // namespace artifact

/// Finds the closed fenced blocks, then the raw "<svg ...</svg>" runs outside them; never fails.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace vornex::llm
