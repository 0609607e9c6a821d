/*
 * Files templates by name and answers queries from by_name_, where register_template alone keeps
 * each list sorted by version and free of duplicates, an order that latest, render and
 * all_templates rely on.
 */
#include "prompts/registry.h"

#include <algorithm>

namespace vornex::prompts {

void PromptRegistry::register_template(PromptTemplate tmpl) {
  std::vector<PromptTemplate>& versions = by_name_[tmpl.name];
  std::erase_if(versions, [&](const PromptTemplate& t) { return t.version == tmpl.version; });
  // Versions compare as text: "1.10" sorts before "1.9", so "1.9" counts as the latest. The search
  // must follow the erase, which invalidates iterators.
  auto at =
      std::upper_bound(versions.begin(), versions.end(), tmpl.version,
                       [](const std::string& v, const PromptTemplate& t) { return v < t.version; });
  versions.insert(at, std::move(tmpl));
}

std::optional<PromptTemplate> PromptRegistry::latest(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  // back() needs a non-empty list, which holds because register_template always ends with an
  // insert and nothing else removes versions.
  return it->second.back();
}

PromptResult<llm::ChatMessage> PromptRegistry::render(
    const std::string& name, const std::map<std::string, std::string>& values) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::unexpected(PromptError::not_found(name));
  return prompts::render(it->second.back(), values);
}

std::vector<std::string> PromptRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(by_name_.size());
  for (const auto& [name, versions] : by_name_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PromptTemplate> PromptRegistry::all_templates() const {
  std::vector<PromptTemplate> out;
  for (const std::string& name : names()) {
    const auto& versions = by_name_.at(name);
    out.insert(out.end(), versions.begin(), versions.end());
  }
  return out;
}

}  // namespace vornex::prompts
