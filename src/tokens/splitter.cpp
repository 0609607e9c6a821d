// The pattern side of the splitter, on the tokenizer's Oniguruma patterns.
#include "tokens/splitter.h"

#include "tokenizer/regex.h"

namespace vornex::tokens {

struct PatternSplitter::Regex {
  tokenizer::Regex pattern;
};

std::expected<PatternSplitter, std::string> PatternSplitter::compile(std::string_view pattern,
                                                                     FastRule rule) {
  // The Oniguruma syntax reads \s, \p{..} and (?i:..) over Unicode, as the published patterns mean.
  std::expected<tokenizer::Regex, std::string> compiled = tokenizer::Regex::compile(pattern);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return PatternSplitter(std::make_shared<const Regex>(Regex{std::move(*compiled)}), rule);
}

void PatternSplitter::split_with(std::string_view text, void (*fn)(void*, std::string_view),
                                 void* ctx) const {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto match = regex_->pattern.search(text, at);
    if (!match) return;
    const auto [pos, match_end] = *match;
    if (match_end <= pos) {
      // An empty match cannot happen with the published patterns; step over one character
      // rather than loop.
      at = pos + 1;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
      continue;
    }
    fn(ctx, text.substr(pos, match_end - pos));
    at = match_end;
  }
}

}  // namespace vornex::tokens
