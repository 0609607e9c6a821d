// Pre-tokenisers: BERT's, whitespace, punctuation, digits, patterns, byte level, metaspace.
#include "tokenizer/pipeline.h"

namespace vornex::tokenizer {

// An absent key gives the caller's fallback, but a present key with an unknown name is an error.
// Names are compared exactly, including case.
Behavior read_behavior(const Node& n, const char* key, Behavior fallback) {
  if (!n.has(key)) return fallback;
  const std::string b = n.str(key);
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  n.fail(std::string(key) + ": unknown behavior `" + b + "`");
}

// Works in three steps: cover the text with consecutive parts, join or drop parts by `behavior` to
// get byte ranges, then slice. Results are appended to `out`, so what it already holds is kept.
void split_by(const NormalizedText& text,
              const std::vector<std::pair<std::size_t, std::size_t>>& matches, Behavior behavior,
              bool invert, std::vector<NormalizedText>& out) {
  // The whole text as alternating ranges, each marked as a match or not.
  struct Part {
    std::size_t start, end;
    // Already adjusted for `invert`: when that is set, the gaps between matches count as matches
    // and the matches as gaps. The cases below therefore need not look at `invert`.
    bool match;
  };
  std::vector<Part> parts;
  std::size_t at = 0;
  for (auto [s, e] : matches) {
    if (s > at) parts.push_back({at, s, invert});
    parts.push_back({s, e, !invert});
    at = e;
  }
  // The text after the last match, or the whole text when there was no match.
  if (at < text.text.size()) parts.push_back({at, text.text.size(), invert});

  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Removed:
      for (auto& p : parts) {
        if (!p.match) pieces.emplace_back(p.start, p.end);
      }
      break;
    case Behavior::Isolated:
      for (auto& p : parts) pieces.emplace_back(p.start, p.end);
      break;
    case Behavior::MergedWithPrevious:
      for (auto& p : parts) {
        // Only the first match of a run joins the piece before it. With "-" matched singly in
        // "a--b", the pieces are "a-", "-" and "b".
        if (p.match && !previous_match && !pieces.empty()) {
          pieces.back().second = p.end;
        } else {
          pieces.emplace_back(p.start, p.end);
        }
        previous_match = p.match;
      }
      break;
    case Behavior::MergedWithNext:
      // The mirror image of the case above, walked from the end so that a match joins the piece
      // after it. "a--b" gives "a", "-" and "-b", collected backwards and so reversed afterwards.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !previous_match && !pieces.empty()) {
          pieces.back().first = it->start;
        } else {
          pieces.emplace_back(it->start, it->end);
        }
        previous_match = it->match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    case Behavior::Contiguous:
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Neighbours of the same kind become one piece, which joins matches that touch. `i > 0` is
        // needed because `previous_match` starts out false before there is any previous part.
        if (i > 0 && parts[i].match == previous_match && !pieces.empty()) {
          pieces.back().second = parts[i].end;
        } else {
          pieces.emplace_back(parts[i].start, parts[i].end);
        }
        previous_match = parts[i].match;
      }
      break;
  }
  for (auto [s, e] : pieces) {
    if (s < e) out.push_back(text.slice(s, e));
  }
}

namespace {

/// The ranges of the characters for which `test` holds.
template <class Test>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(std::string_view text, Test test) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    // next_char moves `at` past the character while the condition is evaluated, so `at` is its end
    // by the time the range is stored. Touching characters give separate ranges, which split_by
    // may join later.
    if (test(next_char(text, at))) out.emplace_back(start, at);
  }
  return out;
}

/// Applies `cut(piece, out)` to every piece.
template <class Cut>
void each_piece(std::vector<NormalizedText>& pieces, Cut cut) {
  // Output goes to a new vector, so `cut` may append any number of pieces, or none, while the
  // references into `pieces` stay valid.
  std::vector<NormalizedText> out;
  out.reserve(pieces.size() * 2);
  for (const auto& p : pieces) cut(p, out);
  pieces = std::move(out);
}

// Cuts at whitespace, which is dropped, then isolates punctuation within each word. "Hi, you"
// becomes "Hi," and "you", then "Hi", "," and "you".
struct Bert : PreTokenizer {
  void split(std::vector<NormalizedText>& pieces) const override {
    each_piece(pieces, [](const NormalizedText& p, std::vector<NormalizedText>& out) {
      std::vector<NormalizedText> words;
      split_by(p, char_matches(p.text, is_whitespace), Behavior::Removed, false, words);
      for (const auto& w : words) {
        split_by(w, char_matches(w.text, is_punctuation), Behavior::Isolated, false, out);
      }
    });
  }
};

struct CharSplit : PreTokenizer {
  // When null, characters are compared with `delimiter` instead.
  bool (*test)(char32_t) = nullptr;
  char32_t delimiter = 0;
  Behavior behavior = Behavior::Removed;
  void split(std::vector<NormalizedText>& pieces) const override {
    each_piece(pieces, [this](const NormalizedText& p, std::vector<NormalizedText>& out) {
      auto matches = test != nullptr
                         ? char_matches(p.text, test)
                         : char_matches(p.text, [d = delimiter](char32_t c) { return c == d; });
      split_by(p, matches, behavior, false, out);
    });
  }
};

// char_matches reports each digit separately, so Isolated turns "a12" into "a", "1" and "2", while
// Contiguous gives "a" and "12".
struct Digits : PreTokenizer {
  bool individual = false;
  void split(std::vector<NormalizedText>& pieces) const override {
    each_piece(pieces, [this](const NormalizedText& p, std::vector<NormalizedText>& out) {
      split_by(p, char_matches(p.text, is_numeric),
               individual ? Behavior::Isolated : Behavior::Contiguous, false, out);
    });
  }
};

// The pattern is run on each piece by itself, so a match cannot reach across a cut made by an
// earlier stage.
struct Split : PreTokenizer {
  Regex pattern;
  Behavior behavior;
  bool invert;
  Split(Regex p, Behavior b, bool i) : pattern(std::move(p)), behavior(b), invert(i) {}
  void split(std::vector<NormalizedText>& pieces) const override {
    each_piece(pieces, [this](const NormalizedText& p, std::vector<NormalizedText>& out) {
      split_by(p, pattern.find_all(p.text), behavior, invert, out);
    });
  }
};

// Alternatives are tried from left to right. One leading space stays with the word after it, and
// `\s+(?!\S)` stops a run of spaces one short of a following word: "a  b" gives "a", " " and " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct ByteLevel : PreTokenizer {
  bool add_prefix_space = true, use_regex = true;
  Regex pattern;
  explicit ByteLevel(Regex p) : pattern(std::move(p)) {}
  void split(std::vector<NormalizedText>& pieces) const override {
    each_piece(pieces, [this](const NormalizedText& p, std::vector<NormalizedText>& out) {
      NormalizedText text = p;
      // Tested for each piece, not once for the text, so every non-empty piece that does not yet
      // begin with a space gets one.
      if (add_prefix_space && !text.empty() && text.text[0] != ' ') {
        NormalizedText head;
        head.push(U' ', {text.spans[0].first, text.spans[0].first});  // covers no input
        head.text += text.text;
        head.spans.insert(head.spans.end(), text.spans.begin(), text.spans.end());
        text = std::move(head);
      }
      // `out` already holds the mapped results of earlier pieces. Only entries from here on are
      // mapped below, since mapping a piece twice would corrupt it.
      const std::size_t first = out.size();
      if (use_regex) {
        split_by(text, pattern.find_all(text.text), Behavior::Isolated, false, out);
      } else {
        out.push_back(std::move(text));
      }
      const char32_t* table = byte_to_char();
      for (std::size_t i = first; i < out.size(); ++i) {
        NormalizedText mapped;
        const NormalizedText& piece = out[i];
        // The table's characters all lie below U+0800, so each byte becomes at most two bytes of
        // UTF-8.
        mapped.text.reserve(piece.text.size() * 2);
        mapped.spans.reserve(piece.text.size() * 2);
        for (std::size_t b = 0; b < piece.text.size(); ++b) {
          // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
          // Each byte's character takes that byte's span, so the two bytes of "é" become two
          // characters that both keep their offsets.
          mapped.push(table[static_cast<unsigned char>(piece.text[b])], piece.spans[b]);
        }
        out[i] = std::move(mapped);
      }
    });
  }
};

struct Metaspace : PreTokenizer {
  std::string replacement = "\u2581";
  // The first character of `replacement`, decoded. The two are set together: the string serves the
  // prefix test, the character the mapping and the split.
  char32_t replacement_char = 0x2581;
  std::string prepend_scheme = "always";
  bool split_words = true;
  void split(std::vector<NormalizedText>& pieces) const override {
    // Local to one call, so "first" means the first piece passed to this call.
    bool first_piece = true;
    each_piece(pieces, [&](const NormalizedText& p, std::vector<NormalizedText>& out) {
      NormalizedText text = p;
      // Spaces are replaced before the prefix test below, so text that began with a space already
      // starts with the mark and does not get a second one.
      text.map_chars(
          [this](char32_t c, std::u32string& o) { o.push_back(c == ' ' ? replacement_char : c); });
      const bool prepend = prepend_scheme == "always" || (prepend_scheme == "first" && first_piece);
      first_piece = false;
      if (prepend && !text.empty() && text.text.rfind(replacement, 0) != 0) {
        NormalizedText head;
        head.push(replacement_char, {text.spans[0].first, text.spans[0].first});
        head.text += text.text;
        head.spans.insert(head.spans.end(), text.spans.begin(), text.spans.end());
        text = std::move(head);
      }
      if (split_words) {
        // The mark opens the word after it: "▁a▁b" gives "▁a" and "▁b". Of two marks in a row, the
        // first becomes a piece of its own.
        split_by(text,
                 char_matches(text.text, [this](char32_t c) { return c == replacement_char; }),
                 Behavior::MergedWithNext, false, out);
      } else {
        out.push_back(std::move(text));
      }
    });
  }
};

// Each part cuts the pieces left by the one before it, so file order matters.
struct Sequence : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  void split(std::vector<NormalizedText>& pieces) const override {
    for (const auto& p : parts) p->split(pieces);
  }
};

}  // namespace

// Built once on first use and kept for the life of the program, so callers may hold the pointer.
const char32_t* byte_to_char() {
  static const auto table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool visible =
          (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Visible bytes stand for themselves and the other 68 take 256 to 323 in byte order. Space,
      // byte 32, comes after 32 other such bytes and so becomes 288, U+0120.
      t[b] = visible ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table.data();
}

int char_to_byte(char32_t c) {
  static const auto table = [] {
    // Large enough for the highest character in use, 323. Unfilled slots keep -1, so a plain space
    // gives -1 while U+0120 gives 32.
    std::array<int, 512> t{};
    t.fill(-1);
    const char32_t* forward = byte_to_char();
    for (int b = 0; b < 256; ++b) t[forward[b]] = b;
    return t;
  }();
  // The bound check comes first, as `c` may be any code point.
  return c < 512 ? table[c] : -1;
}

std::unique_ptr<PreTokenizer> read_pre_tokenizer(const Node& n) {
  const std::string type = n.type();
  if (type == "BertPreTokenizer") return std::make_unique<Bert>();
  if (type == "Whitespace") {
    auto r = Regex::compile(R"(\w+|[^\w\s]+)");
    // `invert` with Removed keeps the matches and drops what lies between them: "Hi, you" gives
    // "Hi", "," and "you".
    return std::make_unique<Split>(std::move(*r), Behavior::Removed, true);
  }
  if (type == "WhitespaceSplit") {
    auto s = std::make_unique<CharSplit>();
    s->test = is_whitespace;
    return s;
  }
  if (type == "Punctuation") {
    auto s = std::make_unique<CharSplit>();
    s->test = is_punctuation;
    s->behavior = read_behavior(n, "behavior", Behavior::Isolated);
    return s;
  }
  if (type == "CharDelimiterSplit") {
    auto s = std::make_unique<CharSplit>();
    const std::string d = n.str("delimiter");
    std::size_t at = 0;
    // The empty case must be refused before next_char reads a character. Only the first character
    // of the string is used.
    if (d.empty()) n.fail("delimiter: empty");
    s->delimiter = next_char(d, at);
    return s;
  }
  if (type == "Digits") {
    auto d = std::make_unique<Digits>();
    d->individual = n.flag_or("individual_digits", false);
    return d;
  }
  if (type == "Split") {
    return std::make_unique<Split>(read_pattern(n), read_behavior(n, "behavior", Behavior::Removed),
                                   n.flag_or("invert", false));
  }
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevel>(std::move(*Regex::compile(kByteLevelPattern)));
    b->add_prefix_space = n.flag_or("add_prefix_space", true);
    b->use_regex = n.flag_or("use_regex", true);
    return b;
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<Metaspace>();
    m->replacement = n.str_or("replacement", "\u2581");
    std::size_t at = 0;
    if (m->replacement.empty()) n.fail("replacement: empty");
    m->replacement_char = next_char(m->replacement, at);
    // An explicit "prepend_scheme" wins. Without one, "add_prefix_space" chooses between "always"
    // and "never", and with neither key the result is "always".
    m->prepend_scheme =
        n.str_or("prepend_scheme", n.flag_or("add_prefix_space", true) ? "always" : "never");
    m->split_words = n.flag_or("split", true);
    return m;
  }
  if (type == "Sequence") {
    auto s = std::make_unique<Sequence>();
    for (const Node& item : n.at("pretokenizers").items())
      s->parts.push_back(read_pre_tokenizer(item));
    return s;
  }
  n.fail("unsupported pre_tokenizer `" + type + "`");
}

}  // namespace vornex::tokenizer
