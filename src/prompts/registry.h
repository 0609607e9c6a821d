// The prompt registry: templates by name, every version of a name kept, the greatest version
// text (byte-wise) being the latest.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "prompts/template.h"

namespace vornex::prompts {

class PromptRegistry {
 public:
  /// Files the template under its name; an equal name and version is replaced.
  void register_template(PromptTemplate tmpl);

  /// A copy of the latest version of `name`, or none.
  std::optional<PromptTemplate> latest(const std::string& name) const;

  /// Renders the latest version of `name`; NotFound for an unknown name.
  PromptResult<llm::ChatMessage> render(const std::string& name,
                                        const std::map<std::string, std::string>& values) const;

  /// Every name once, sorted byte-wise.
  std::vector<std::string> names() const;

  /// Every version of every name, sorted by name, then by version.
  std::vector<PromptTemplate> all_templates() const;

  /// The number of distinct names.
  std::size_t name_count() const { return by_name_.size(); }

 private:
  std::unordered_map<std::string, std::vector<PromptTemplate>>
      by_name_;  // each list sorted by version
};

}  // namespace vornex::prompts
