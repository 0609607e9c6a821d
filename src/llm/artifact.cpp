// The inline-artifact scan: fenced blocks first, raw SVG runs second.
#include "llm/artifact.h"

#include "base/text.h"

namespace vornex::llm {

namespace {

constexpr std::string_view kFence = "```";

struct Span {
  std::size_t begin;
  std::size_t end;  // exclusive
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lower-cased key is used for matching only: a code block keeps the language as it was
// written, and an empty one becomes nullopt.
Artifact fenced_artifact(std::string_view language, std::string body) {
  const std::string key = ascii_lower(language);
  if (key == "svg") return artifact::Svg{std::move(body), std::nullopt};
  if (key == "html") return artifact::Html{std::move(body)};
  if (key == "md" || key == "markdown") return artifact::Markdown{std::move(body)};
  if (key == "mermaid") return artifact::Mermaid{std::move(body)};
  if (key == "tex" || key == "latex") return artifact::Latex{std::move(body)};
  std::optional<std::string> lang;
  if (!language.empty()) lang = std::string(language);
  return artifact::CodeBlock{std::move(lang), std::move(body), std::nullopt};
}

// A fence at or after `from` that starts a line, or npos.
std::size_t find_closing_fence(std::string_view text, std::size_t from) {
  while (true) {
    std::size_t c = text.find(kFence, from);
    if (c == std::string_view::npos) return c;
    // The scan starts just after the line feed that ends the opening line, so a fence right there
    // counts and gives an empty body. A fence in mid-line is skipped.
    if (c > 0 && text[c - 1] == '\n') return c;
    from = c + 3;
  }
}

}  // namespace

// Results come in two groups, fenced blocks and then raw SVG runs, each in text order; a raw SVG
// ahead of a block in the text still follows it in the result.
std::vector<Artifact> extract_inline_artifacts(std::string_view text) {
  std::vector<Artifact> out;
  std::vector<Span> fenced;
  const std::size_t n = text.size();

  for (std::size_t i = 0; i + 3 <= n;) {
    // An opening fence may stand anywhere in a line, unlike a closing one.
    if (text.compare(i, 3, kFence) != 0) {
      ++i;
      continue;
    }
    std::size_t e = text.find('\n', i + 3);
    if (e == std::string_view::npos) e = n;
    const std::string_view language = base::trim_unicode_space(text.substr(i + 3, e - (i + 3)));
    // For "```py\nx\n```" the line feed is at 5, `b` is 6 and the closing fence `c` is 8, so the
    // body is the one byte "x". When `c` equals `b` the length `c - 1 - b` would wrap around,
    // hence the separate empty case.
    const std::size_t b = e < n ? e + 1 : n;
    const std::size_t c = find_closing_fence(text, b);
    if (c == std::string_view::npos) {
      ++i;  // unclosed: no artifact, no span
      continue;
    }
    // The span takes in both fences, so the second pass can tell that an SVG starting inside it
    // was already covered.
    fenced.push_back({i, c + 3});
    // The body stops before the line feed that precedes the closing fence.
    std::string body = c > b ? std::string(text.substr(b, c - 1 - b)) : std::string();
    out.push_back(fenced_artifact(language, std::move(body)));
    // Resumes behind the closing fence, which would otherwise be taken for the opening of another
    // block.
    i = c + 3;
  }

  constexpr std::string_view kOpen = "<svg";
  constexpr std::string_view kClose = "</svg>";
  for (std::size_t s = 0;;) {
    const std::size_t p = text.find(kOpen, s);
    if (p == std::string_view::npos) break;
    bool hidden = false;
    for (const auto& span : fenced) {
      if (span.begin <= p && p < span.end) {
        hidden = true;
        break;
      }
    }
    if (hidden) {
      s = p + kOpen.size();
      continue;
    }
    const std::size_t close = text.find(kClose, p);
    // With no closing tag from here on, no later opening tag can have one either, so the scan
    // ends.
    if (close == std::string_view::npos) break;
    const std::size_t end = close + kClose.size();
    out.push_back(artifact::Svg{std::string(text.substr(p, end - p)), std::nullopt});
    // Continuing after the closing tag keeps an opening tag nested in this run from being reported
    // again.
    s = end;
  }
  return out;
}

}  // namespace vornex::llm
