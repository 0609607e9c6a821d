// Prompt templates: a named, versioned text with `{{variable}}` placeholders that renders into
// one chat message, and the error type of every prompt operation.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.h"
#include "serde/schema.h"

namespace vornex::prompts {

using llm::TemplateRole;

/// The chat role a template role renders to.
llm::Role chat_role(TemplateRole role);

/// The written form of a template role ("system", "user", "assistant").
std::string_view template_role_name(TemplateRole role);

/// A plain value record; copies are independent.
struct PromptTemplate {
  std::string name = "unnamed";
  std::string version = "1.0";
  TemplateRole role = TemplateRole::User;
  std::string text;  // the template text with its placeholders
  std::optional<std::string> description;
  std::map<std::string, std::string> metadata;  // kept and written, never used by rendering
  std::vector<std::string> variables;  // derived from `text`; never read from or written to a file
};

struct PromptError {
  enum class Kind : std::uint8_t {
    MissingVariable,
    NotFound,
    Io,
    YamlParse,
    JsonParse,
    Validation
  };
  Kind kind;
  std::string message;        // the variable, the name, or the facility's own text
  std::string template_name;  // MissingVariable only

  static PromptError missing_variable(std::string variable, std::string template_name) {
    return {Kind::MissingVariable, std::move(variable), std::move(template_name)};
  }
  static PromptError not_found(std::string name) { return {Kind::NotFound, std::move(name), {}}; }
  static PromptError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static PromptError yaml(std::string text) { return {Kind::YamlParse, std::move(text), {}}; }
  static PromptError json(std::string text) { return {Kind::JsonParse, std::move(text), {}}; }
  static PromptError validation(std::string text) {
    return {Kind::Validation, std::move(text), {}};
  }

  /// The display text ("missing variable 'x' in template 'y'", "prompt 'x' not found", ...).
  std::string text() const;
};

template <class T>
using PromptResult = std::expected<T, PromptError>;

/// A new template: defaults for what is not given, empty metadata, variables computed from `text`.
PromptTemplate make_template(std::string text, std::optional<std::string> name = std::nullopt,
                             std::optional<TemplateRole> role = std::nullopt,
                             std::optional<std::string> description = std::nullopt,
                             std::optional<std::string> version = std::nullopt);

/// The placeholder names of a text, sorted byte-wise and without repeats. A placeholder is "{{",
/// one or more Unicode word characters, "}}"; matches are found left to right without overlap.
std::vector<std::string> template_variables(std::string_view text);

/// Recomputes `variables` of every template from its text.
void refresh_variables(std::vector<PromptTemplate>& templates);

/// Renders the template with `values`. Fails with MissingVariable for the first variable (in
/// sorted order) that has no value. Every placeholder of the template text is substituted once:
/// a value that itself holds a placeholder is inserted literally, never expanded, so a
/// user-supplied value cannot pull in other variables.
PromptResult<llm::ChatMessage> render(const PromptTemplate& tmpl,
                                      const std::map<std::string, std::string>& values);

// ---- file forms ------------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<PromptTemplate>) {
  return serde::record<PromptTemplate>(
      "PromptTemplate", serde::field("name", &PromptTemplate::name),
      serde::field("version", &PromptTemplate::version).default_with(+[] {
        return std::string("1.0");
      }),
      serde::field("role", &PromptTemplate::role), serde::field("template", &PromptTemplate::text),
      serde::field("description", &PromptTemplate::description).null_when_none(),
      serde::field("metadata", &PromptTemplate::metadata).defaulted());
}

}  // namespace vornex::prompts
