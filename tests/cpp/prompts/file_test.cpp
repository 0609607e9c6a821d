/*
 * Loads and saves prompt files in a fresh temporary directory and checks the registry or error
 * that results. Text written by a test goes through the loader, which picks the YAML or JSON
 * parser by the file's extension and reports a fault with its kind and a prefix for its source.
 * Saving is checked by reading the bytes back and by loading the file again and comparing the
 * templates. Directory loads combine several files into one registry, where the order of the files
 * decides which of two equal records stays.
 */
#include "prompts/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vornex::prompts {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory, made before the body and removed with its contents afterwards,
// so files of one test cannot show up in another's directory load.
class PromptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place with a unique suffix, so it needs a
    // writable string, and the directory's real name is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "vornex-prompts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the path is returned. Binary mode keeps the bytes as given, and an existing file is
    // truncated.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  /// The error text of loading `text` from a file named `name`.
  std::string load_error(const std::string& name, const std::string& text) {
    auto r = load_prompt_file(write(name, text));
    // EXPECT is used because ASSERT cannot return from a function with a result. The next line
    // therefore has to handle a load that unexpectedly succeeded, where there is no error to read.
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().text();
  }

  fs::path dir_;
};

TEST_F(PromptFiles, YamlRecordWithOnlyTheRequiredKeys) {
  auto r = load_prompt_file(
      write("p.yaml", "prompts:\n  - name: greet\n    role: user\n    template: Hi {{who}}\n"));
  ASSERT_TRUE(r) << r.error().text();
  PromptTemplate t = *r->latest("greet");
  EXPECT_EQ(t.version, "1.0");
  EXPECT_FALSE(t.description);
  EXPECT_TRUE(t.metadata.empty());
  EXPECT_EQ(t.variables, std::vector<std::string>{"who"});
}

// Values are kept as their source text: 1.10 does not shrink to 1.1 and yes does not become a
// boolean. Only null is special: a bare ~ means no description, while the quoted 'null' is a
// description of four letters. A metadata key without a value gives an empty map.
TEST_F(PromptFiles, YamlScalarsAreTakenAsWritten) {
  auto r = load_prompt_file(
      write("p.yml",
            "prompts:\n"
            "  - {name: a, role: system, template: t, version: 1.10, description: ~}\n"
            "  - {name: b, role: user, template: t, version: 2, description: 'null'}\n"
            "  - {name: c, role: assistant, template: yes, version: 1.0, metadata: }\n"
            "  - {name: d, role: user, template: t, metadata: {k: 3, x: yes}, extra: [1]}\n"
            "other: ignored\n"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->latest("a")->version, "1.10");
  EXPECT_FALSE(r->latest("a")->description);
  EXPECT_EQ(r->latest("b")->version, "2");
  EXPECT_EQ(r->latest("b")->description, "null");
  EXPECT_EQ(r->latest("c")->text, "yes");
  EXPECT_EQ(r->latest("c")->version, "1.0");
  EXPECT_EQ(r->latest("c")->role, TemplateRole::Assistant);
  EXPECT_EQ(r->latest("d")->metadata,
            (std::map<std::string, std::string>{{"k", "3"}, {"x", "yes"}}));

  // A prompts key with no value counts as an empty list; leaving the key out altogether is an
  // error, as the next test shows.
  auto empty = load_prompt_file(write("e.yaml", "prompts:\n"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->names().empty());
}

TEST_F(PromptFiles, ShapeFaultsCarryTheFieldTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::string starts;
    std::string contains;
  };
  // Most faults appear once per format, because both parsers must give the same field texts behind
  // their own prefix. One difference is deliberate in the table: a version written as the number 2
  // is refused in JSON, while YAML takes it as text.
  const std::vector<Case> cases = {
      {"a.yaml", "prompts:\n  - {name: a, template: t}\n",
       "YAML parse error: ", "missing field `role`"},
      {"b.yaml", "prompts:\n  - {name: a, role: User, template: t}\n", "YAML parse error: ",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`"},
      {"c.yaml", "prompts:\n  - name: a\n    name: b\n    role: user\n    template: t\n",
       "YAML parse error: ", "duplicate field `name`"},
      {"d.yaml", "other: 1\n", "YAML parse error: ", "missing field `prompts`"},
      {"e.yaml", "", "YAML parse error: ", ""},
      {"f.yaml", "prompts: []\n---\nprompts: []\n", "YAML parse error: ", ""},
      {"g.yaml", "prompts: [\n", "YAML parse error: ", ""},
      {"h.json", R"({"prompts": [{"name": "a", "role": "user", "template": "t", "version": 2}]})",
       "JSON parse error: ", " at line 1 column"},
      {"i.json", R"({"prompts": []} x)", "JSON parse error: ", ""},
      {"j.json", R"({"prompts": [{"name": "a", "template": "t"}]})",
       "JSON parse error: ", "missing field `role`"},
      {"k.json", R"({"prompts": [{"name": "a", "role": "User", "template": "t"}]})",
       "JSON parse error: ",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`"},
      {"l.json", R"({"prompts": [{"name": "a", "name": "b", "role": "user", "template": "t"}]})",
       "JSON parse error: ", "duplicate field `name`"},
      {"m.json",
       R"({"prompts": [{"name": "a", "role": "user", "template": "t", "metadata": {"k": 1}}]})",
       "JSON parse error: ", ""},
  };
  for (const Case& c : cases) {
    std::string text = load_error(c.name, c.text);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
    // An empty search text is found in any string, so a case that leaves contains blank checks
    // nothing but the prefix.
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
  }
}

// Aliases share one node in the parsed tree, but every use becomes a copy of its text: a file
// of a few bytes per use could ask for gigabytes. Texts may pass the file's own size by 16 MiB.
TEST_F(PromptFiles, YamlAliasesExpandWithinABudget) {
  const std::string big(1 << 20, 'x');  // 1 MiB
  // Builds count records with different names that use the same alias, so none replaces another.
  auto records = [](const std::string& alias, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += "  - {name: n" + std::to_string(i) + ", role: user, template: " + alias + "}\n";
    return out;
  };
  struct Case {
    std::string what, text;
    bool loads;
  };
  // The three refused files reach the limit by different routes: a scalar, a whole record and a
  // metadata map. Each is about 1 MiB long, which allows about 17 MiB of text, but asks for 40 MiB
  // or more. The shared description is 12 bytes used 1000 times, about 12 KB, and stays far below
  // the limit.
  const std::vector<Case> cases = {
      {"a template named 40 times", "t: &t " + big + "\nprompts:\n" + records("*t", 40), false},
      {"a record named 40 times",
       "r: &r {name: a, role: user, template: " + big + "}\nprompts: [" +
           [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "*r, ";
             return s + "*r]";
           }(),
       false},
      {"a metadata map named 40 times",
       "m: &m {k: " + big + "}\nprompts:\n" +
           [] {
             std::string s;
             for (int i = 0; i < 40; ++i)
               s += "  - {name: n" + std::to_string(i) +
                    ", role: user, template: t, metadata: *m}\n";
             return s;
           }(),
       false},
      {"a short description shared by many records",
       "d: &d shared words\nprompts:\n" +
           [] {
             std::string s;
             for (int i = 0; i < 1000; ++i)
               s += "  - {name: n" + std::to_string(i) +
                    ", role: user, template: t, description: *d}\n";
             return s;
           }(),
       true},
      {"a large template used once", "prompts:\n  - {name: a, role: user, template: " + big + "}\n",
       true},
  };
  for (const auto& c : cases) {
    auto r = load_prompt_file(write("p.yaml", c.text));
    EXPECT_EQ(bool(r), c.loads) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind, PromptError::Kind::YamlParse) << c.what;
      // The kind alone would not tell this refusal from a syntax error, since both are YamlParse;
      // the text does.
      EXPECT_NE(r.error().text().find("aliases expand the file's texts past"), std::string::npos)
          << c.what << ": " << r.error().text();
    }
  }
}

TEST_F(PromptFiles, JsonFileLoadsAndLaterDuplicatesWin) {
  auto r = load_prompt_file(write("p.json", R"({"unknown": 1, "prompts": [
      {"name": "a", "role": "user", "template": "first", "extra": true},
      {"name": "a", "role": "system", "template": "second {{x}}", "description": null, "metadata": {"k": "v"}}]})"));
  ASSERT_TRUE(r) << r.error().text();
  // Neither record gives a version, so both are a at the default version and the second replaces
  // the first completely. Unknown keys are skipped at the top level and inside a record.
  ASSERT_EQ(r->all_templates().size(), 1u);
  PromptTemplate t = *r->latest("a");
  EXPECT_EQ(t.text, "second {{x}}");
  EXPECT_EQ(t.role, TemplateRole::System);
  EXPECT_EQ(t.variables, std::vector<std::string>{"x"});
  EXPECT_EQ(t.metadata.at("k"), "v");
}

TEST_F(PromptFiles, ExtensionRules) {
  EXPECT_EQ(load_error("p.txt", "prompts: []"),
            "validation error: unsupported file extension: " + (dir_ / "p.txt").string());
  // The extension is compared with its case, so YAML in capitals is unsupported. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(load_error("p.YAML", "prompts: []").rfind("validation error: ", 0), 0u);
  auto missing = load_prompt_file(dir_ / "missing.txt");  // read before the extension is looked at
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PromptError::Kind::Io);
  EXPECT_TRUE(missing.error().text().starts_with("IO error: "));

  EXPECT_EQ(path_extension("a.b.json"), "json");
  // A leading dot belongs to the name and starts no extension, which is why a directory load
  // passes over a file called .json.
  EXPECT_EQ(path_extension(".json"), std::nullopt);
  EXPECT_EQ(path_extension("dir.d/.."), std::nullopt);
  EXPECT_EQ(path_extension("noext"), std::nullopt);
  // A trailing dot gives an extension that is present but empty, unlike noext, which has none.
  EXPECT_EQ(path_extension("x."), "");
}

// The byte 0xff cannot occur in UTF-8. The fault is reported as a reading error and not as a YAML
// one, although the file is named .yaml.
TEST_F(PromptFiles, NonUtf8IsAnIoError) {
  auto r =
      load_prompt_file(write("bad.yaml", "prompts:\n  - {name: \xff, role: user, template: t}\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PromptError::Kind::Io);
}

// Templates picked to be hard to write and read back: quotes, a backslash, a line break, a tab and
// non-ASCII letters, an empty text, and strings such as null, yes, 3 and 1.10 that YAML could take
// for another type if they were written without quotes. They are also registered out of name
// order.
PromptRegistry sample() {
  PromptRegistry r;
  r.register_template(make_template("b text", "b"));
  PromptTemplate a2 =
      make_template("Hi \"{{who}}\"\n\tbye", "a", TemplateRole::System, "the \\ second", "2.0");
  a2.metadata = {{"owner", "ünï"}, {"n", "3"}};
  r.register_template(a2);
  r.register_template(make_template("", "a", TemplateRole::Assistant, "null", "1.0"));
  r.register_template(make_template("yes", "ä", {}, "", "1.10"));
  return r;
}

// Compares position by position, so the order of the listing must match too. The size check comes
// first because y is indexed with x's length; on failure it leaves just this helper, not the
// calling test.
void expect_same(const PromptRegistry& a, const PromptRegistry& b) {
  auto x = a.all_templates();
  auto y = b.all_templates();
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].name, y[i].name);
    EXPECT_EQ(x[i].version, y[i].version);
    EXPECT_EQ(x[i].role, y[i].role);
    EXPECT_EQ(x[i].text, y[i].text);
    EXPECT_EQ(x[i].description, y[i].description);
    EXPECT_EQ(x[i].metadata, y[i].metadata);
    EXPECT_EQ(x[i].variables, y[i].variables);
  }
}

TEST_F(PromptFiles, SaveAndLoadAgainGivesTheSameRegistry) {
  // Both YAML spellings and JSON must round-trip, as the saver also chooses the format by
  // extension. On failure the message prints the written file.
  for (const char* name : {"out.yaml", "out.yml", "out.json"}) {
    ASSERT_TRUE(save_prompt_file(sample(), dir_ / name)) << name;
    auto back = load_prompt_file(dir_ / name);
    ASSERT_TRUE(back) << name << ": " << back.error().text() << "\n" << read(dir_ / name);
    expect_same(sample(), *back);
  }
}

// Registered as b, a 2.0, a 1.0 and expected in the file as a 1.0, a 2.0, b, so the output does
// not depend on the order of registration. The fields have a fixed order, and an absent
// description is written as null.
TEST_F(PromptFiles, JsonLayoutSortsByNameThenVersion) {
  PromptRegistry r;
  r.register_template(make_template("t", "b"));
  r.register_template(make_template("t", "a", {}, {}, "2.0"));
  r.register_template(make_template("t", "a", {}, {}, "1.0"));
  ASSERT_TRUE(save_prompt_file(r, dir_ / "o.json"));
  std::string text = read(dir_ / "o.json");
  const std::string record_a1 =
      "    {\n"
      "      \"name\": \"a\",\n"
      "      \"version\": \"1.0\",\n"
      "      \"role\": \"user\",\n"
      "      \"template\": \"t\",\n"
      "      \"description\": null,\n"
      "      \"metadata\": {}\n"
      "    },\n";
  EXPECT_TRUE(text.starts_with("{\n  \"prompts\": [\n" + record_a1)) << text;
  EXPECT_LT(text.find("\"2.0\""), text.find("\"b\""));
  // The file ends at the closing brace, without a final line break.
  EXPECT_TRUE(text.ends_with("}")) << text;

  ASSERT_TRUE(save_prompt_file(PromptRegistry{}, dir_ / "empty.json"));
  EXPECT_EQ(read(dir_ / "empty.json"), "{\n  \"prompts\": []\n}");
}

TEST_F(PromptFiles, FailedSavesLeaveNothingBehind) {
  auto refused = save_prompt_file(sample(), dir_ / "out.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PromptError::Kind::Validation);
  // An unsupported extension is refused without creating the target file.
  EXPECT_FALSE(fs::exists(dir_ / "out.txt"));

  // A missing parent directory is an error; saving does not create it.
  auto no_parent = save_prompt_file(sample(), dir_ / "missing" / "out.yaml");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind, PromptError::Kind::Io);

  // Replacing an existing file leaves only the new content and no temporary file.
  write("keep.json", "old");
  ASSERT_TRUE(save_prompt_file(sample(), dir_ / "keep.json"));
  EXPECT_NE(read(dir_ / "keep.json"), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  // The one entry is keep.json. The count covers the two failed saves above as well, since they
  // were given paths under the same directory.
  EXPECT_EQ(entries, 1u);
}

// b.yaml is written before a.json, so reading in order of creation would leave the text from a.
// The loader goes by name: a.json is read first, and b.yaml then replaces its record for p.
TEST_F(PromptFiles, DirectoryLoadReadsPromptFilesInNameOrder) {
  write("b.yaml",
        "prompts:\n  - {name: p, role: user, template: from b}\n  - {name: q, role: user, "
        "template: q}\n");
  write("a.json", R"({"prompts": [{"name": "p", "role": "user", "template": "from a"}]})");
  write("c.txt", "not a prompt file");
  // This name, .json and the file in sub hold text that is no valid prompt file, so reading any of
  // them would fail the load or add to it. Extensions in capitals, names without an extension and
  // subdirectories are passed over.
  write("d.JSON", "not read");
  write(".json", "not read");
  fs::create_directory(dir_ / "sub");
  write("sub/z.yaml", "not read");
  auto r = load_prompt_dir(dir_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->names(), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r->latest("p")->text, "from b");  // b.yaml comes after a.json

  // One broken file fails the whole load; the records of the good files are not returned in part.
  write("c.yml", "prompts: [");
  auto broken = load_prompt_dir(dir_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PromptError::Kind::YamlParse);

  auto missing = load_prompt_dir(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("IO error: "));

  // A directory with no prompt files gives an empty registry, whereas a directory that does not
  // exist is an IO error.
  fs::create_directory(dir_ / "empty");
  auto empty = load_prompt_dir(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->names().empty());
}

// Entries are chosen by extension, so a directory called x.yaml is not skipped like sub above: the
// load reports an error instead of silently leaving it out.
TEST_F(PromptFiles, DirectoryNamedLikeAPromptFileFailsTheLoad) {
  fs::create_directory(dir_ / "x.yaml");
  auto r = load_prompt_dir(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PromptError::Kind::Io);
}

}  // namespace
}  // namespace vornex::prompts
