// The inline-artifact scan: fenced blocks, unclosed and nested fences, and raw SVG runs.
#include "llm/artifact.h"

#include <gtest/gtest.h>

namespace vornex::llm {
namespace {

// The last member is left empty, so comparing with this value also demands that the scan puts
// nothing there.
Artifact code(std::optional<std::string> language, std::string content) {
  return artifact::CodeBlock{std::move(language), std::move(content), std::nullopt};
}
// Expected value for both fenced and raw drawings; the two sources yield the same kind of
// artifact, again with the last member empty.
Artifact svg(std::string content) {
  return artifact::Svg{std::move(content), std::nullopt};
}

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<Artifact> expected;
};

TEST(ExtractInlineArtifacts, Table) {
  const std::string drawing = "<svg width=\"1\"><rect/></svg>";
  // Known languages match in any letter case and choose the artifact type, while an unknown one
  // stays a code block with its own spelling. Content runs from the line after the opening fence
  // to the next newline followed by three backticks. That newline is dropped, but a carriage
  // return before it stays. In an empty block one newline both ends the language line and precedes
  // the closing fence. Raw SVG matches lowercase tags only.
  const ScanCase cases[] = {
      {"empty", "", {}},
      {"shorter than a fence", "``", {}},
      {"python block", "```python\nprint(1)\n```", {code("python", "print(1)")}},
      {"no language", "```\nx = 1\n```", {code(std::nullopt, "x = 1")}},
      {"language trimmed, case kept", "```  PyThon \t\nx\n```", {code("PyThon", "x")}},
      {"several words are one language",
       "```mermaid graph\nA-->B\n```",
       {code("mermaid graph", "A-->B")}},
      {"svg upper case", "```SVG\n<svg></svg>\n```", {svg("<svg></svg>")}},
      {"mermaid mixed case", "```MerMaid\nA-->B\n```", {artifact::Mermaid{"A-->B"}}},
      {"md", "```md\n# t\n```", {artifact::Markdown{"# t"}}},
      {"markdown", "```Markdown\n# t\n```", {artifact::Markdown{"# t"}}},
      {"tex", "```TeX\n\\alpha\n```", {artifact::Latex{"\\alpha"}}},
      {"latex", "```LATEX\n\\beta\n```", {artifact::Latex{"\\beta"}}},
      {"html", "```html\n<p/>\n```", {artifact::Html{"<p/>"}}},
      {"json stays code", "```json\n{}\n```", {code("json", "{}")}},
      {"unclosed", "```python\nprint(1)\n", {}},
      {"indented closing fence does not close", "```a\nx\n ```\ny\n```", {code("a", "x\n ```\ny")}},
      {"closing fence with trailing text", "```a\nx\n```python\nmore", {code("a", "x")}},
      {"fence mid-line opens", "see ```js\nf()\n```", {code("js", "f()")}},
      {"empty block", "```a\n```", {code("a", "")}},
      {"one empty line", "```a\n\n```", {code("a", "")}},
      {"carriage returns", "```py\r\nx\r\n```", {code("py", "x\r")}},
      // The inner opening fence closes the outer block; the inner closing fence opens a
      // block that the outer closing fence closes.
      {"nested fences",
       "```md\n```python\nx\n```\n```",
       {artifact::Markdown{""}, code(std::nullopt, "")}},
      {"raw svg between words", "a " + drawing + " b", {svg(drawing)}},
      {"raw svg upper case", "<SVG></SVG>", {}},
      {"raw svg unclosed", "<svg width=\"1\">", {}},
      {"fenced svg is not found twice", "```svg\n" + drawing + "\n```", {svg(drawing)}},
      {"raw svg before a block comes after it",
       drawing + "\n```c\nint x;\n```",
       {code("c", "int x;"), svg(drawing)}},
      {"raw svg after an unclosed fence", "```c\nint x;\n" + drawing, {svg(drawing)}},
      {"nested svg does not extend the run",
       "<svg a><svg b></svg></svg>",
       {svg("<svg a><svg b></svg>")}},
  };
  for (const auto& c : cases) {
    // The vectors are compared in order, so the table also fixes the sequence: fenced blocks
    // first, then raw SVG runs, wherever they stand in the text.
    EXPECT_EQ(extract_inline_artifacts(c.text), c.expected) << c.name;
  }
}

// The run starts at byte 0, outside the block, so it is kept although it ends within it. The same
// closing tag therefore appears in both artifacts. Had the run begun inside the block, it would
// have been skipped, as in the fenced SVG case of the table.
TEST(ExtractInlineArtifacts, SvgRunEndsAtFirstCloseEvenInsideLaterBlock) {
  // Only the start of a run is tested against fenced spans.
  const std::string text = "<svg>a\n```x\n</svg>\n```";
  auto found = extract_inline_artifacts(text);
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], code("x", "</svg>"));
  EXPECT_EQ(found[1], svg("<svg>a\n```x\n</svg>"));
}

}  // namespace
}  // namespace vornex::llm
