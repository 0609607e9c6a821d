// Normalisers: BERT's, case, accents, Unicode forms, strip, replace, prepend and sequences.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "tokenizer/pipeline.h"
#include "tokenizer/regex.h"

namespace vornex::tokenizer {
namespace {

/// A Unicode normalisation form. Each run of a starter and the characters that combine with it
/// is normalised on its own; a run whose length changes maps every output character to the
/// whole run's span, so offsets always cover what produced the characters.
class UnicodeForm : public Normalizer {
 public:
  // The pointer is kept, not owned. form_named passes in ICU's shared instances, which callers
  // must not delete.
  explicit UnicodeForm(const icu::Normalizer2* form) : form_(form) {}
  void normalize(NormalizedText& t) const override { apply(*form_, t); }

  // Static so that Bert can run NFD without building a UnicodeForm. It builds the result in `next`
  // and replaces `t` only at the end, because the loop still reads the old text and spans.
  static void apply(const icu::Normalizer2& form, NormalizedText& t) {
    NormalizedText next;
    next.text.reserve(t.text.size());
    next.spans.reserve(t.text.size());
    std::size_t at = 0;
    std::vector<std::pair<char32_t, Span>> run;
    icu::UnicodeString in, out;
    auto flush = [&] {
      if (run.empty()) return;
      // A lone ASCII character is unchanged by NFC, NFD, NFKC and NFKD, so it skips the round trip
      // through UTF-16.
      bool ascii = run.size() == 1 && run[0].first < 0x80;
      if (ascii) {
        next.push(run[0].first, run[0].second);
        run.clear();
        return;
      }
      in.remove();
      for (auto& [c, s] : run) in.append(static_cast<UChar32>(c));
      UErrorCode status = U_ZERO_ERROR;
      out.remove();
      form.normalize(in, out, status);
      // If ICU reports an error, the run passes through unnormalised and its text is not lost.
      if (U_FAILURE(status)) out = in;
      std::vector<char32_t> chars;
      for (int32_t i = 0; i < out.length();) {
        const UChar32 c = out.char32At(i);
        chars.push_back(static_cast<char32_t>(c));
        // Characters above U+FFFF take two UTF-16 units, so the index moves by the character's own
        // length.
        i += U16_LENGTH(c);
      }
      // Output character i stands for input character i; characters a decomposition adds
      // stand for the last input character, and inputs a composition absorbs are dropped.
      for (std::size_t i = 0; i < chars.size(); ++i)
        next.push(chars[i], run[std::min(i, run.size() - 1)].second);
      run.clear();
    };
    while (at < t.text.size()) {
      // Spans are indexed by byte, so the span must be read before next_char moves `at` past the
      // character.
      const Span span = t.spans[at];
      const char32_t c = next_char(t.text, at);
      // A character that cannot interact with what precedes it closes the run. For "e" followed by
      // U+0301 under NFC, the accent has no boundary before it, so both are normalised together
      // into one "é".
      if (c < 0x80 || form.hasBoundaryBefore(static_cast<UChar32>(c))) flush();
      run.emplace_back(c, span);
    }
    // The loop flushes only when a new run begins, so the last run is still pending here.
    flush();
    t = std::move(next);
  }

 private:
  const icu::Normalizer2* form_;
};

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFDInstance(status);
}

class Bert : public Normalizer {
 public:
  bool clean_text = true, chinese = true, strip_accents = true, lowercase = true;
  void normalize(NormalizedText& t) const override {
    if (clean_text) {
      t.map_chars([](char32_t c, std::u32string& out) {
        if (c == 0 || c == 0xFFFD) return;
        // These three belong to Unicode's control category, so they are turned into spaces before
        // the control test below can drop them.
        if (c == '\t' || c == '\n' || c == '\r') {
          out.push_back(' ');
          return;
        }
        if (is_control_like(c)) return;
        out.push_back(is_whitespace(c) ? U' ' : c);
      });
    }
    if (chinese) {
      // Each ideograph gets a space on both sides, so a later split at whitespace makes it a word
      // of its own. Two neighbours end up with two spaces between them.
      t.map_chars([](char32_t c, std::u32string& out) {
        if (is_cjk_ideograph(c)) {
          out += U' ';
          out += c;
          out += U' ';
        } else {
          out.push_back(c);
        }
      });
    }
    if (strip_accents) {
      // Decomposition has to come first: it splits "é" into "e" and U+0301, and the next pass can
      // then drop the mark. A precomposed letter would otherwise keep its accent.
      UnicodeForm::apply(nfd(), t);
      t.map_chars([](char32_t c, std::u32string& out) {
        if (!is_nonspacing_mark(c)) out.push_back(c);
      });
    }
    if (lowercase) t.map_chars([](char32_t c, std::u32string& out) { append_lowercase(c, out); });
  }
};

struct Lowercase : Normalizer {
  void normalize(NormalizedText& t) const override {
    t.map_chars([](char32_t c, std::u32string& out) { append_lowercase(c, out); });
  }
};

// Drops only marks that stand as separate characters. There is no decomposition here, unlike in
// Bert, so a precomposed "é" stays as it is unless an earlier step such as NFD has split it.
struct StripAccents : Normalizer {
  void normalize(NormalizedText& t) const override {
    t.map_chars([](char32_t c, std::u32string& out) {
      if (!is_nonspacing_mark(c)) out.push_back(c);
    });
  }
};

struct Strip : Normalizer {
  bool left = true, right = true;
  void normalize(NormalizedText& t) const override {
    // Both bounds are byte offsets that move by whole characters. For text that is all whitespace,
    // the left loop brings `start` up to `end`, the right loop does not run, and the slice is
    // empty.
    std::size_t start = 0, end = t.text.size();
    if (left) {
      while (start < end) {
        std::size_t at = start;
        if (!is_whitespace(next_char(t.text, at))) break;
        start = at;
      }
    }
    if (right) {
      while (end > start) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For a trailing
        // U+3000, stored as E3 80 80, `back` moves two bytes to E3 and the character is then
        // decoded whole.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(t.text[back]) & 0xC0) == 0x80) --back;
        std::size_t at = back;
        if (!is_whitespace(next_char(t.text, at))) break;
        end = back;
      }
    }
    t = t.slice(start, end);
  }
};

struct Replace : Normalizer {
  Regex pattern;
  std::string content;
  explicit Replace(Regex p, std::string c) : pattern(std::move(p)), content(std::move(c)) {}
  void normalize(NormalizedText& t) const override {
    // Matches are found once on the incoming text, so inserted content is not searched again. They
    // must be in ascending order and disjoint, since `copy` works out each gap as `end - at`.
    const auto matches = pattern.find_all(t.text);
    if (matches.empty()) return;
    NormalizedText next;
    std::size_t at = 0;
    // Copies the unmatched bytes from `at` up to `end` together with their spans, keeping one span
    // per byte.
    auto copy = [&](std::size_t end) {
      next.text.append(t.text, at, end - at);
      next.spans.insert(next.spans.end(), t.spans.begin() + static_cast<std::ptrdiff_t>(at),
                        t.spans.begin() + static_cast<std::ptrdiff_t>(end));
    };
    for (auto [start, end] : matches) {
      copy(start);
      // Each replacement character gets the span of the whole match. Replacing "--" in "a--b" with
      // "_" copies "a", pushes "_" with the span of bytes 1 to 3, then copies "b". Empty content
      // simply deletes the match.
      const Span whole = t.original(start, end);
      std::size_t i = 0;
      while (i < content.size()) next.push(next_char(content, i), whole);
      at = end;
    }
    copy(t.text.size());
    t = std::move(next);
  }
};

struct Prepend : Normalizer {
  std::string prefix;
  void normalize(NormalizedText& t) const override {
    // Empty text gets no prefix, and `spans[0]` below needs at least one byte to exist.
    if (t.empty()) return;
    NormalizedText head;
    // Prepended characters cover nothing of the input: an empty range at its start.
    const Span first{t.spans[0].first, t.spans[0].first};
    std::size_t i = 0;
    while (i < prefix.size()) head.push(next_char(prefix, i), first);
    head.text += t.text;
    head.spans.insert(head.spans.end(), t.spans.begin(), t.spans.end());
    t = std::move(head);
  }
};

// Parts run in file order, each on the previous one's output, so the order can change the result:
// StripAccents finds more marks after NFD than before it.
struct Sequence : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  void normalize(NormalizedText& t) const override {
    for (const auto& p : parts) p->normalize(t);
  }
};

// Returns null for a name that is not one of the four forms, which read_normalizer takes as a cue
// to try its remaining types.
const icu::Normalizer2* form_named(const std::string& type) {
  UErrorCode status = U_ZERO_ERROR;
  if (type == "NFC") return icu::Normalizer2::getNFCInstance(status);
  if (type == "NFD") return icu::Normalizer2::getNFDInstance(status);
  if (type == "NFKC") return icu::Normalizer2::getNFKCInstance(status);
  if (type == "NFKD") return icu::Normalizer2::getNFKDInstance(status);
  return nullptr;
}

}  // namespace

/// The pattern of a Replace or Split: {"String": text} or {"Regex": pattern}.
Regex read_pattern(const Node& n) {
  const Node p = n.at("pattern");
  // "String" wins when both keys are present. Each branch yields a Regex or an error text, so the
  // one check below handles a bad pattern and a missing key alike.
  auto compiled = p.has("String")  ? Regex::literal(p.str("String"))
                  : p.has("Regex") ? Regex::compile(p.str("Regex"))
                                   : std::expected<Regex, std::string>(std::unexpected(
                                         std::string("expected `String` or `Regex`")));
  // `fail` does not return, so the dereference below is reached only with a compiled pattern.
  if (!compiled) p.fail(compiled.error());
  return std::move(*compiled);
}

std::unique_ptr<Normalizer> read_normalizer(const Node& n) {
  const std::string type = n.type();
  if (type == "BertNormalizer") {
    auto b = std::make_unique<Bert>();
    b->clean_text = n.flag_or("clean_text", true);
    b->chinese = n.flag_or("handle_chinese_chars", true);
    b->lowercase = n.flag_or("lowercase", true);
    // Defaults to the `lowercase` value just read, so that line must stay above this one. A file
    // with only "lowercase": false also leaves accents in place.
    b->strip_accents = n.flag_or("strip_accents", b->lowercase);
    return b;
  }
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  // The lookup doubles as the type test: a non-null form means `type` named one.
  if (const auto* form = form_named(type)) return std::make_unique<UnicodeForm>(form);
  if (type == "Strip") {
    auto s = std::make_unique<Strip>();
    s->left = n.flag_or("strip_left", true);
    s->right = n.flag_or("strip_right", true);
    return s;
  }
  if (type == "Replace") return std::make_unique<Replace>(read_pattern(n), n.str("content"));
  if (type == "Prepend") {
    auto p = std::make_unique<Prepend>();
    p->prefix = n.str("prepend");
    return p;
  }
  if (type == "Sequence") {
    auto s = std::make_unique<Sequence>();
    // Each item goes through this same function, so sequences may nest.
    for (const Node& item : n.at("normalizers").items()) s->parts.push_back(read_normalizer(item));
    return s;
  }
  n.fail("unsupported normalizer `" + type + "`");
}

}  // namespace vornex::tokenizer
