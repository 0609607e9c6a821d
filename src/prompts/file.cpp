/*
 * Turns sets of prompt templates into YAML or JSON text and back, and moves that text to and from
 * disk. Loading reads the bytes, checks that they are UTF-8, picks the parser by extension,
 * computes each template's variables and files the results in a registry. Saving goes the other
 * way and has the whole text ready before the target is touched. YAML is walked node by node by a
 * reader that keeps a running count of the text it takes, while JSON goes through the serde
 * schema. Failures come back as PromptError values, and the first one ends the operation.
 */
#include "prompts/file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/utf8.h"
#include "serde/serde.h"

namespace vornex::prompts {

namespace fs = std::filesystem;

// Only the last component counts, so "a.b/c" has no extension. "x.tar.yaml" gives "yaml", ".yaml"
// gives none, and "x." gives an empty text, which file_kind then turns down.
std::optional<std::string> path_extension(const fs::path& path) {
  const std::string last = path.filename().string();
  if (last.empty() || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

// Case matters: "a.YAML" has no kind, so load_prompt_file refuses it and load_prompt_dir passes
// over it.
std::optional<FileKind> file_kind(const fs::path& path) {
  const std::optional<std::string> ext = path_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "yaml" || *ext == "yml") return FileKind::Yaml;
  if (*ext == "json") return FileKind::Json;
  return std::nullopt;
}

namespace {

PromptError unsupported(const fs::path& path) {
  return PromptError::validation("unsupported file extension: " + path.string());
}

using base::os_error;

// ---- YAML reading ------------------------------------------------------------------------

std::string at_mark(std::string message, const YAML::Mark& mark) {
  if (mark.is_null()) return message;
  return message + " at line " + std::to_string(mark.line + 1) + " column " +
         std::to_string(mark.column + 1);
}

std::string_view node_kind_name(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "unit value";
    default:
      return "string";
  }
}

// Aliases let a small file name one text many times; every text taken from the tree is counted
// (its bytes plus one), and the count may pass the file's own size by this much at most. A file
// without aliases never comes near it: each of its texts is written out in the file.
constexpr std::size_t kAliasAllowance = std::size_t{16} << 20;

// Reads one text, which it holds by reference and which must outlive it. `source` has to stay
// declared before `budget`, whose initialiser reads it. `taken` is mutable because the const read
// methods all add to it; it is not reset between records, so the budget covers the file as a
// whole.
struct YamlReader {
  const std::string& source;
  std::size_t budget = source.size() + kAliasAllowance;
  mutable std::size_t taken = 0;

  // A 100-byte file has a budget of 100 + 16,777,216 = 16,777,316. The extra one per text makes
  // empty texts count as well, so a flood of aliases to "" also runs into the limit.
  PromptResult<void> charge(std::size_t bytes, const YAML::Node& node) const {
    taken += bytes + 1;
    if (taken <= budget) return {};
    return std::unexpected(PromptError::yaml(at_mark(
        "aliases expand the file's texts past " + std::to_string(budget) + " bytes", node.Mark())));
  }

  /// A null scalar keeps no text in the node; its text as written is read back from the source.
  std::string null_text(const YAML::Node& node) const {
    // The mark's position is used as an offset into the source. `version: ~` thus yields "~" and
    // `version: null` yields "null"; where none of the four spellings stands at the mark, the
    // result is empty.
    const YAML::Mark mark = node.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size())
      return "";
    std::string_view rest = std::string_view(source).substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
      if (rest.starts_with(word)) return std::string(word);
    }
    return "";
  }

  // Keys, string fields and metadata keys and values are all taken through here, which is what
  // keeps the count complete. Numbers and booleans are scalars too and keep their spelling:
  // `version: 1.0` gives "1.0". The charge comes before the copy, so a text over the budget is not
  // copied.
  PromptResult<std::string> text_of(const YAML::Node& node) const {
    if (node.IsScalar()) {
      if (auto r = charge(node.Scalar().size(), node); !r) return std::unexpected(r.error());
      return node.Scalar();
    }
    if (node.IsNull()) {
      if (auto r = charge(0, node); !r) return std::unexpected(r.error());
      return null_text(node);
    }
    return std::unexpected(PromptError::yaml(
        at_mark("invalid type: " + std::string(node_kind_name(node)) + ", expected a string",
                node.Mark())));
  }

  PromptResult<TemplateRole> role_of(const YAML::Node& node) const {
    auto text = text_of(node);
    if (!text) return std::unexpected(text.error());
    // The index is cast straight to the enum, so kTemplateRoleNames must list its names in the
    // order of TemplateRole's values.
    for (int i = 0; i < 3; ++i) {
      if (*text == llm::kTemplateRoleNames[i]) return static_cast<TemplateRole>(i);
    }
    return std::unexpected(PromptError::yaml(
        at_mark("unknown variant `" + *text + "`, expected one of `system`, `user`, `assistant`",
                node.Mark())));
  }

  PromptResult<PromptTemplate> record(const YAML::Node& node) const {
    if (!node.IsMap()) {
      return std::unexpected(PromptError::yaml(at_mark(
          "invalid type: " + std::string(node_kind_name(node)) + ", expected struct PromptTemplate",
          node.Mark())));
    }
    PromptTemplate t;
    std::vector<std::string> seen;
    for (const auto& entry : node) {
      auto key = text_of(entry.first);
      if (!key) return std::unexpected(key.error());
      static constexpr std::string_view kKeys[] = {"name",     "version",     "role",
                                                   "template", "description", "metadata"};
      if (std::find(std::begin(kKeys), std::end(kKeys), *key) == std::end(kKeys))
        continue;  // other keys are ignored
      // Ignored keys have been skipped by now, so they may repeat. Without this check a second
      // `name` would silently overwrite the first.
      if (std::find(seen.begin(), seen.end(), *key) != seen.end()) {
        return std::unexpected(
            PromptError::yaml(at_mark("duplicate field `" + *key + "`", entry.first.Mark())));
      }
      seen.push_back(*key);
      const YAML::Node& value = entry.second;
      PromptResult<void> r;
      auto take = [&](std::string& out) -> PromptResult<void> {
        auto text = text_of(value);
        if (!text) return std::unexpected(text.error());
        out = std::move(*text);
        return {};
      };
      if (*key == "name") {
        r = take(t.name);
      } else if (*key == "version") {
        r = take(t.version);
      } else if (*key == "template") {
        r = take(t.text);
      } else if (*key == "role") {
        auto role = role_of(value);
        if (!role) return std::unexpected(role.error());
        t.role = *role;
      } else if (*key == "description") {
        // A null leaves the description unset, while `description: ""` sets an empty text;
        // format_yaml writes the two apart in the same way. If take fails, an empty text is
        // stored, but the check of r below drops the whole record.
        if (!value.IsNull()) {
          std::string text;
          r = take(text);
          t.description = std::move(text);
        }
      } else if (*key == "metadata") {
        if (!value.IsNull()) {
          if (!value.IsMap()) {
            return std::unexpected(PromptError::yaml(
                at_mark("invalid type: " + std::string(node_kind_name(value)) + ", expected a map",
                        value.Mark())));
          }
          for (const auto& item : value) {
            auto k = text_of(item.first);
            if (!k) return std::unexpected(k.error());
            auto v = text_of(item.second);
            if (!v) return std::unexpected(v.error());
            // A repeated metadata key is no error: the later value replaces the earlier one.
            t.metadata[std::move(*k)] = std::move(*v);
          }
        }
      }
      // r carries failures from take; the role and metadata branches return their own and leave it
      // a success.
      if (!r) return std::unexpected(r.error());
    }
    // Only presence is checked, so `name: ""` passes. The other three keys may be left out, and
    // their fields then keep the defaults of PromptTemplate.
    for (std::string_view required : {"name", "role", "template"}) {
      if (std::find(seen.begin(), seen.end(), required) == seen.end()) {
        return std::unexpected(PromptError::yaml(
            at_mark("missing field `" + std::string(required) + "`", node.Mark())));
      }
    }
    return t;
  }

  PromptResult<std::vector<PromptTemplate>> file() const {
    std::vector<YAML::Node> documents;
    try {
      // LoadAll is used because Load would return the first document and say nothing of the rest,
      // which the size check below has to see.
      documents = YAML::LoadAll(source);
    } catch (const YAML::Exception& e) {
      return std::unexpected(PromptError::yaml(e.what()));
    }
    if (documents.empty()) return std::unexpected(PromptError::yaml("EOF while parsing a value"));
    if (documents.size() > 1) {
      return std::unexpected(PromptError::yaml(
          "deserializing from YAML containing more than one document is not supported"));
    }
    const YAML::Node& root = documents.front();
    if (!root.IsMap()) {
      return std::unexpected(PromptError::yaml(at_mark(
          "invalid type: " + std::string(node_kind_name(root)) + ", expected struct PromptFile",
          root.Mark())));
    }
    std::vector<PromptTemplate> out;
    bool found = false;
    for (const auto& entry : root) {
      auto key = text_of(entry.first);
      if (!key) return std::unexpected(key.error());
      if (*key != "prompts") continue;
      if (found)
        return std::unexpected(
            PromptError::yaml(at_mark("duplicate field `prompts`", entry.first.Mark())));
      found = true;
      const YAML::Node& list = entry.second;
      // A bare `prompts:` is a valid file without templates, whereas a file that lacks the key
      // fails after the loop.
      if (list.IsNull()) continue;
      if (!list.IsSequence()) {
        return std::unexpected(PromptError::yaml(
            at_mark("invalid type: " + std::string(node_kind_name(list)) + ", expected a sequence",
                    list.Mark())));
      }
      for (const auto& item : list) {
        auto t = record(item);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
      }
    }
    if (!found)
      return std::unexpected(PromptError::yaml(at_mark("missing field `prompts`", root.Mark())));
    return out;
  }
};

// ---- YAML writing -------------------------------------------------------------------------

// Every string is double-quoted, so that texts such as "1.0", "yes", "null" or "" read back as
// the same strings.
PromptResult<std::string> format_yaml(const std::vector<PromptTemplate>& templates) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "prompts" << YAML::Value;
  // Flow style writes an empty list as `[]`, which reads back as a sequence; empty metadata
  // becomes `{}` in the same way below.
  if (templates.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const PromptTemplate& t : templates) {
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << t.name;
    out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << t.version;
    out << YAML::Key << "role" << YAML::Value << std::string(template_role_name(t.role));
    out << YAML::Key << "template" << YAML::Value << YAML::DoubleQuoted << t.text;
    out << YAML::Key << "description" << YAML::Value;
    if (t.description)
      out << YAML::DoubleQuoted << *t.description;
    else
      out << YAML::Null;
    out << YAML::Key << "metadata" << YAML::Value;
    if (t.metadata.empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [k, v] : t.metadata) {
      out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::DoubleQuoted << v;
    }
    out << YAML::EndMap;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter records an error instead of throwing, so one check after the last write covers
  // them all.
  if (!out.good()) return std::unexpected(PromptError::yaml(out.GetLastError()));
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

// ---- files --------------------------------------------------------------------------------

PromptResult<std::string> read_text(const fs::path& path) {
  auto text = base::read_regular_file(path);
  if (!text) {
    const base::FileError& e = text.error();
    // A zero err means there is no system error to report, so the message is built from the path
    // and the reason.
    return std::unexpected(
        PromptError::io(e.err != 0 ? e.text() : path.string() + " is " + e.text()));
  }
  if (!base::utf8::valid(*text))
    return std::unexpected(PromptError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Replaces the file through a temporary beside it (".<name>.tmp-<16 hex digits>"), flushed and
// renamed over it, so a crash leaves the old file or the new one, never a part. The temporaries
// of earlier saves of this file whose writer was killed go first.
PromptResult<void> write_replacing(const fs::path& path, std::string_view text) {
  // For "a.yaml" the prefix is ".a.yaml.tmp-", so the sweep does not match temporaries of "b.yaml"
  // beside it. Sweep and write must use the same prefix, or leftovers would not be recognised.
  // Such a name has the extension "tmp-<digits>", so load_prompt_dir does not take a leftover for
  // a prompt file.
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  base::remove_abandoned_temporaries(path.parent_path(), [&](std::string_view name) {
    return base::is_temp_name(name, prefix, "");
  });
  const int err = base::replace_file(path, text, prefix, "");
  if (err != 0) return std::unexpected(PromptError::io(os_error(err)));
  return {};
}

}  // namespace

PromptResult<std::vector<PromptTemplate>> parse_prompt_text(const std::string& text,
                                                            FileKind kind) {
  std::vector<PromptTemplate> templates;
  if (kind == FileKind::Yaml) {
    auto read = YamlReader{text}.file();
    if (!read) return std::unexpected(read.error());
    templates = std::move(*read);
  } else {
    auto read = serde::from_json_text<PromptFile>(text);
    if (!read) return std::unexpected(PromptError::json(read.error().text()));
    templates = std::move(read->prompts);
  }
  // The YAML reader does not fill in variables. render checks and replaces only the names in that
  // list, so with an empty one it would leave placeholders as written and report none missing.
  refresh_variables(templates);
  return templates;
}

PromptResult<std::string> format_prompt_text(const std::vector<PromptTemplate>& templates,
                                             FileKind kind) {
  if (kind == FileKind::Yaml) return format_yaml(templates);
  PromptFile file{templates};
  auto text = serde::to_json_text(file, serde::Style::Pretty);
  if (!text) return std::unexpected(PromptError::json(text.error().text()));
  return std::move(*text);
}

PromptResult<PromptRegistry> load_prompt_file(const fs::path& path) {
  auto text = read_text(path);  // read first: a missing file is an IO error whatever its name
  if (!text) return std::unexpected(text.error());
  const std::optional<FileKind> kind = file_kind(path);
  if (!kind) return std::unexpected(unsupported(path));
  auto templates = parse_prompt_text(*text, *kind);
  if (!templates) return std::unexpected(templates.error());
  PromptRegistry registry;
  for (PromptTemplate& t : *templates) registry.register_template(std::move(t));
  return registry;
}

// The kind and the text are settled before anything is written, so an unsupported extension or a
// formatting error leaves the existing file as it was.
PromptResult<void> save_prompt_file(const PromptRegistry& registry, const fs::path& path) {
  const std::optional<FileKind> kind = file_kind(path);
  if (!kind) return std::unexpected(unsupported(path));
  auto text = format_prompt_text(registry.all_templates(), *kind);
  if (!text) return std::unexpected(text.error());
  return write_replacing(path, *text);
}

PromptResult<PromptRegistry> load_prompt_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(PromptError::io(os_error(ec.value())));
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(PromptError::io(os_error(ec.value())));
    const fs::path& entry = it->path();
    const std::optional<std::string> ext = path_extension(entry);
    if (!ext || !base::utf8::valid(*ext) || !file_kind(entry)) continue;
    files.push_back(entry);
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a listing cut short would pass for a complete one.
  if (ec) return std::unexpected(PromptError::io(os_error(ec.value())));
  // Names compare byte by byte, not as numbers: "10.yaml" comes before "2.yaml", so "2.yaml" wins
  // where both hold the same name and version.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  PromptRegistry registry;
  for (const fs::path& file : files) {
    auto loaded = load_prompt_file(file);
    if (!loaded) return std::unexpected(loaded.error());
    // all_templates returns copies in a fresh vector, which lives until the loop ends, so its
    // elements can be moved from.
    for (PromptTemplate& t : loaded->all_templates()) registry.register_template(std::move(t));
  }
  return registry;
}

}  // namespace vornex::prompts
