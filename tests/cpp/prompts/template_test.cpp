/*
 * Checks how placeholders are found in a template's text and how rendering replaces them with
 * given values to make a chat message. The variables are derived from the text when the template
 * is made, and rendering needs a value for each of them. The message then takes the template's
 * role and carries no tool data.
 */
#include "prompts/template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vornex::prompts {
namespace {

using Values = std::map<std::string, std::string>;

TEST(TemplateVariables, FollowThePlaceholderSyntax) {
  struct Case {
    std::string text;
    std::vector<std::string> variables;
  };
  // A placeholder is two braces directly around word characters, so a space, a hyphen or a dot
  // inside makes it plain text. Names come back sorted and without repeats. In {{{a}}} the inner
  // pair counts and the outer braces remain text.
  const std::vector<Case> cases = {
      {"Hello {{name}}!", {"name"}},
      {"{{b}} {{a}} {{b}}", {"a", "b"}},
      {"{{B}} {{a}}", {"B", "a"}},  // byte order: upper case first
      {"{{user_name}} {{1}} {{名前}}", {"1", "user_name", "名前"}},
      {"{{ name }} {{first-name}} {{}} {name} {{a.b}}", {}},
      {"{{{a}}}", {"a"}},
      {"{{ab}}{{a}}", {"a", "ab"}},
      {"{{e\u0301}}", {"e\u0301"}},  // a combining mark is a word character
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(template_variables(c.text), c.variables) << c.text;
}

TEST(Render, SubstitutesEachPlaceholderOfTheTemplateText) {
  struct Case {
    std::string text;
    Values values;
    std::string expected;
  };
  // Values without a placeholder are ignored, and text that is no placeholder, like {{ name }},
  // needs no value. Replacement is a single pass over the template: with a set to {{b}} and b to
  // x, the result is {{b}} x, because inserted text is not scanned again. Replacement patterns
  // such as $1 and \0 have no special meaning either.
  const std::vector<Case> cases = {
      {"Hello {{name}}!", {{"name", "world"}}, "Hello world!"},
      {"{{b}} {{a}} {{b}}", {{"a", "1"}, {"b", "2"}}, "2 1 2"},
      {"{{ name }}", {}, "{{ name }}"},
      {"{{{a}}}", {{"a", "v"}}, "{v}"},
      {"", {}, ""},
      {"[{{a}}]", {{"a", ""}}, "[]"},
      {"{{a}}", {{"a", "x"}, {"unused", "y"}}, "x"},
      {"{{名前}}さん", {{"名前", "太郎"}}, "太郎さん"},
      // Values are inserted literally: a placeholder inside a value is never expanded, whether
      // it names an earlier, a later, its own or an unknown variable.
      {"{{a}} {{b}}", {{"a", "1"}, {"b", "{{a}}"}}, "1 {{a}}"},
      {"{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "x"}}, "{{b}} x"},
      {"{{a}}", {{"a", "{{a}}"}}, "{{a}}"},
      {"{{a}}", {{"a", "{{secret}}"}, {"secret", "s3cr3t"}}, "{{secret}}"},
      {"{{a}}", {{"a", "$1 \\0 {{"}}, "$1 \\0 {{"},
  };
  for (const Case& c : cases) {
    auto message = render(make_template(c.text), c.values);
    // Stops the test before the content of a failed render is read.
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(std::get<std::string>(message->content), c.expected) << c.text;
  }
}

// The text mentions z first, yet y is reported, since the sorted variable list decides. With y
// supplied, z is the next one missing. A template made without a name appears as unnamed in the
// error.
TEST(Render, MissingVariableNamesTheFirstInSortedOrder) {
  auto missing = render(make_template("{{z}} {{y}}"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PromptError::Kind::MissingVariable);
  EXPECT_EQ(missing.error().text(), "missing variable 'y' in template 'unnamed'");

  auto named = render(make_template("{{z}} {{y}}", "greeting"), {{"y", "1"}});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "missing variable 'z' in template 'greeting'");
}

TEST(Render, MessageHasTheTemplatesRoleAndNothingElse) {
  struct Case {
    std::optional<TemplateRole> role;
    llm::Role expected;
  };
  // The case without a role shows that the default is User; the other two roles map to the message
  // role of the same name.
  for (const Case& c :
       {Case{std::nullopt, llm::Role::User}, Case{TemplateRole::System, llm::Role::System},
        Case{TemplateRole::Assistant, llm::Role::Assistant}}) {
    auto message = render(make_template("x", std::nullopt, c.role), {});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->role, c.expected);
    EXPECT_TRUE(message->tool_calls.empty());
    EXPECT_FALSE(message->tool_call_id);
    EXPECT_FALSE(message->name);
    EXPECT_FALSE(message->tool_result);
  }
}

// These texts reach callers as they are, and the file and registry tests compare against the same
// prefixes, so a change of wording has to be made in all of them.
TEST(Template, DefaultsAndErrorTexts) {
  PromptTemplate t = make_template("Hello {{name}}!");
  EXPECT_EQ(t.name, "unnamed");
  EXPECT_EQ(t.version, "1.0");
  EXPECT_EQ(t.role, TemplateRole::User);
  EXPECT_FALSE(t.description);
  EXPECT_TRUE(t.metadata.empty());

  EXPECT_EQ(PromptError::not_found("x").text(), "prompt 'x' not found");
  EXPECT_EQ(PromptError::io("gone").text(), "IO error: gone");
  EXPECT_EQ(PromptError::yaml("bad").text(), "YAML parse error: bad");
  EXPECT_EQ(PromptError::json("bad").text(), "JSON parse error: bad");
  EXPECT_EQ(PromptError::validation("no").text(), "validation error: no");
}

}  // namespace
}  // namespace vornex::prompts
