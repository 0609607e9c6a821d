// Prompt files: every template of a registry in one YAML or JSON file, the kind chosen by the
// file name's extension ("yaml", "yml", "json", exactly).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "prompts/registry.h"
#include "prompts/template.h"

namespace vornex::prompts {

/// The top-level record of a prompt file.
struct PromptFile {
  std::vector<PromptTemplate> prompts;
};

constexpr auto serde_schema(serde::tag_t<PromptFile>) {
  return serde::record<PromptFile>("PromptFile", serde::field("prompts", &PromptFile::prompts));
}

enum class FileKind { Yaml, Json };

/// The text after the last dot of the path's last component; none for a component without a
/// dot, one whose only dot is its first character, and "..".
std::optional<std::string> path_extension(const std::filesystem::path& path);

/// The kind of a prompt file path, or none for any other extension.
std::optional<FileKind> file_kind(const std::filesystem::path& path);

/// The templates of a YAML or JSON text, variables computed, in file order.
PromptResult<std::vector<PromptTemplate>> parse_prompt_text(const std::string& text, FileKind kind);

/// The file text of these templates, in the order given.
PromptResult<std::string> format_prompt_text(const std::vector<PromptTemplate>& templates,
                                             FileKind kind);

/// Reads one prompt file into a new registry; a later record with an equal name and version
/// replaces an earlier one.
PromptResult<PromptRegistry> load_prompt_file(const std::filesystem::path& path);

/// Writes every template of the registry, sorted by name and version. The text goes to a
/// temporary file in the same directory, flushed, then renamed over the target, so a failed
/// save never leaves a partial file.
PromptResult<void> save_prompt_file(const PromptRegistry& registry,
                                    const std::filesystem::path& path);

/// Reads every prompt file directly inside `dir` (sub-directories are not descended into), in
/// sorted name order so that the result never depends on the order the file system lists them;
/// when two files hold an equal name and version, the later file wins. Any file's failure fails
/// the whole load.
PromptResult<PromptRegistry> load_prompt_dir(const std::filesystem::path& dir);

}  // namespace vornex::prompts
