#include "prompts/template.h"

#include <oniguruma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vornex::prompts {

llm::Role chat_role(TemplateRole role) {
  switch (role) {
    case TemplateRole::System:
      return llm::Role::System;
    case TemplateRole::Assistant:
      return llm::Role::Assistant;
    case TemplateRole::User:
      break;
  }
  return llm::Role::User;
}

std::string_view template_role_name(TemplateRole role) {
  return llm::kTemplateRoleNames[static_cast<int>(role)];
}

std::string PromptError::text() const {
  switch (kind) {
    case Kind::MissingVariable:
      return "missing variable '" + message + "' in template '" + template_name + "'";
    case Kind::NotFound:
      return "prompt '" + message + "' not found";
    case Kind::Io:
      return "IO error: " + message;
    case Kind::YamlParse:
      return "YAML parse error: " + message;
    case Kind::JsonParse:
      return "JSON parse error: " + message;
    case Kind::Validation:
      break;
  }
  return "validation error: " + message;
}

namespace {

/// One placeholder found in a text: its byte range and its name.
struct Placeholder {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view name;
};

/// The compiled placeholder pattern. Oniguruma's \w over UTF-8 is the Unicode word class
/// (letters, marks, decimal digits, connector punctuation); the join controls are added.
class PlaceholderPattern {
 public:
  PlaceholderPattern() {
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);  // a second initialisation by another component is harmless
    });
    static constexpr char kPattern[] = "\\{\\{([\\w\\x{200C}\\x{200D}]+)\\}\\}";
    const auto* begin = reinterpret_cast<const OnigUChar*>(kPattern);
    OnigErrorInfo info;
    if (onig_new(&regex_, begin, begin + sizeof(kPattern) - 1, ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                 ONIG_SYNTAX_RUBY, &info) != ONIG_NORMAL) {
      std::fprintf(stderr, "vornex: the prompt placeholder pattern does not compile\n");
      std::abort();
    }
  }
  PlaceholderPattern(const PlaceholderPattern&) = delete;
  PlaceholderPattern& operator=(const PlaceholderPattern&) = delete;

  template <class F>
  void scan(std::string_view text, F&& on_match) const {
    OnigRegion* region = onig_region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = str + text.size();
    const OnigUChar* at = str;
    while (at <= end) {
      const int pos = onig_search(regex_, str, end, at, end, region, ONIG_OPTION_NONE);
      if (pos < 0) break;  // no further match (an invalid text simply ends the scan)
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      const auto nb = static_cast<std::size_t>(region->beg[1]);
      const auto ne = static_cast<std::size_t>(region->end[1]);
      on_match(Placeholder{b, e, text.substr(nb, ne - nb)});
      at = str + e;
    }
    onig_region_free(region, 1);
  }

 private:
  OnigRegex regex_ = nullptr;
};

const PlaceholderPattern& pattern() {
  static const PlaceholderPattern p;
  return p;
}

}  // namespace

std::vector<std::string> template_variables(std::string_view text) {
  std::vector<std::string> names;
  pattern().scan(text, [&](const Placeholder& p) { names.emplace_back(p.name); });
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned chars
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void refresh_variables(std::vector<PromptTemplate>& templates) {
  for (PromptTemplate& t : templates) t.variables = template_variables(t.text);
}

PromptTemplate make_template(std::string text, std::optional<std::string> name,
                             std::optional<TemplateRole> role,
                             std::optional<std::string> description,
                             std::optional<std::string> version) {
  PromptTemplate t;
  if (name) t.name = std::move(*name);
  if (version) t.version = std::move(*version);
  if (role) t.role = *role;
  t.description = std::move(description);
  t.variables = template_variables(text);
  t.text = std::move(text);
  return t;
}

PromptResult<llm::ChatMessage> render(const PromptTemplate& tmpl,
                                      const std::map<std::string, std::string>& values) {
  for (const std::string& name : tmpl.variables) {
    if (!values.contains(name))
      return std::unexpected(PromptError::missing_variable(name, tmpl.name));
  }
  // One pass over the template text: only its own placeholders are replaced, so nothing a value
  // brings in is ever substituted.
  std::string out;
  out.reserve(tmpl.text.size());
  std::size_t copied = 0;
  pattern().scan(tmpl.text, [&](const Placeholder& p) {
    // A name outside the stored list (the text changed without a refresh) stays as written.
    if (!std::binary_search(tmpl.variables.begin(), tmpl.variables.end(), p.name)) return;
    auto it = values.find(std::string(p.name));
    out.append(tmpl.text, copied, p.begin - copied);
    out.append(it->second);
    copied = p.end;
  });
  out.append(tmpl.text, copied, std::string::npos);
  llm::ChatMessage message;
  message.role = chat_role(tmpl.role);
  message.content = std::move(out);
  return message;
}

}  // namespace vornex::prompts
