/*
 * Checks the in-memory registry of prompt templates, which is keyed by name and version.
 * Registering adds a version or replaces an equal one, the listing runs by name and then version,
 * and rendering by name fills in the latest version. Errors come either from the lookup or from
 * the template itself.
 */
#include "prompts/registry.h"

#include <gtest/gtest.h>

namespace vornex::prompts {
namespace {

// Flattens the listing to name@version strings in its own order, so one comparison covers content
// and sorting.
std::vector<std::string> versions_of(const PromptRegistry& r) {
  std::vector<std::string> out;
  for (const PromptTemplate& t : r.all_templates()) out.push_back(t.name + "@" + t.version);
  return out;
}

TEST(Registry, KeepsVersionsSortedAsTextAndTheGreatestIsLatest) {
  PromptRegistry r;
  for (const char* v : {"1.0", "2.0", "1.5"})
    r.register_template(make_template("v" + std::string(v), "p", {}, {}, v));
  EXPECT_EQ(versions_of(r), (std::vector<std::string>{"p@1.0", "p@1.5", "p@2.0"}));
  EXPECT_EQ(r.latest("p")->version, "2.0");

  PromptRegistry texts;
  // 1.10 sorts before 1.9 because the texts first differ at their third character, where 1 is less
  // than 9. An empty version is allowed and comes first.
  for (const char* v : {"1.10", "1.9", ""})
    texts.register_template(make_template("t", "p", {}, {}, v));
  EXPECT_EQ(versions_of(texts), (std::vector<std::string>{"p@", "p@1.10", "p@1.9"}));
  EXPECT_EQ(texts.latest("p")->version, "1.9");  // compared as text, not as numbers
}

// Both templates named p take the default version 1.0, so they share a key; text and role are
// replaced together.
TEST(Registry, AnEqualNameAndVersionReplaces) {
  PromptRegistry r;
  r.register_template(make_template("first", "p"));
  r.register_template(make_template("second", "p", TemplateRole::System));
  r.register_template(make_template("other", "q"));
  ASSERT_EQ(r.all_templates().size(), 2u);
  EXPECT_EQ(r.latest("p")->text, "second");
  EXPECT_EQ(r.latest("p")->role, TemplateRole::System);
  EXPECT_EQ(r.latest("q")->text, "other");
}

TEST(Registry, RenderAndNames) {
  PromptRegistry r;
  EXPECT_TRUE(r.names().empty());
  auto unknown = r.render("x", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, PromptError::Kind::NotFound);
  EXPECT_EQ(unknown.error().text(), "prompt 'x' not found");
  EXPECT_FALSE(r.latest("x"));

  r.register_template(make_template("Hi {{n}}", "a"));
  r.register_template(make_template("old {{n}}", "B", {}, {}, "0.1"));
  // Names sort by byte value, which puts capitals before small letters.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(r.name_count(), 2u);
  auto ok = r.render("a", {{"n", "x"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<std::string>(ok->content), "Hi x");
  auto missing = r.render("a", {});
  ASSERT_FALSE(missing);
  // The renderer's error passes through the registry unchanged and names the template.
  EXPECT_EQ(missing.error().text(), "missing variable 'n' in template 'a'");
}

TEST(Registry, ReturnedTemplatesAreCopies) {
  PromptRegistry r;
  r.register_template(make_template("one", "p"));
  // The copy must keep its text when the same name and version is registered again; a view into
  // the registry would now read two.
  PromptTemplate copy = *r.latest("p");
  r.register_template(make_template("two", "p"));
  EXPECT_EQ(copy.text, "one");
}

}  // namespace
}  // namespace vornex::prompts
