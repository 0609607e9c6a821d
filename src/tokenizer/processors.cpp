// Post-processors (special tokens around a sequence, byte-level offset trimming) and decoders.
#include "base/utf8.h"
#include "tokenizer/pipeline.h"

namespace vornex::tokenizer {

// Turns the post-processor and decoder sections of a tokenizer file into objects and does their
// work. read_post_processor and read_decoder pick a struct by the type string, fill its settings
// from the Node and call themselves for nested sequences. A post-processor changes one Encoding in
// place and keeps its parallel vectors equally long, while added_tokens says how many entries it
// will add, so that truncation can leave room first. A decoder rewrites the list of token strings
// in place, and the parts of a sequence hand their results on through that list. The settings are
// filled while reading and then used through const methods.
void trim_byte_level_offsets(Encoding& e, bool add_prefix_space) {
  const char32_t space = byte_to_char()[' '];
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::string& token = e.tokens[i];
    std::vector<char32_t> chars;
    // In a byte-level token one character stands for one input byte, so counting characters here
    // gives the number of bytes to move the offsets by.
    for (std::size_t at = 0; at < token.size();) chars.push_back(next_char(token, at));
    auto blank = [space](char32_t c) { return c == space || is_whitespace(c); };
    std::size_t leading = 0, trailing = 0;
    while (leading < chars.size() && blank(chars[leading])) ++leading;
    while (trailing < chars.size() && blank(chars[chars.size() - 1 - trailing])) ++trailing;
    // References into the encoding, so the assignments below change the stored offsets. The token
    // string itself keeps its blanks.
    auto& [start, end] = e.offsets[i];
    if (leading > 0) {
      // With add_prefix_space, the blank at the start of the text may have been inserted and then
      // covers no input byte, so the start stays where it is. Elsewhere the blank is real: a token
      // with one leading blank at {5, 8} becomes {6, 8}.
      const bool is_first = i == 0 || start == 0;
      if (!is_first || !add_prefix_space) start = std::min(start + leading, end);
    }
    // Both limits keep start <= end. A token of two blanks at {3, 5} first gets start 5, then end
    // = max(3, 5) = 5, which leaves the empty range {5, 5}. The test on end keeps the unsigned
    // subtraction from wrapping.
    if (trailing > 0 && end >= trailing) end = std::max(end - trailing, start);
  }
}

namespace {

struct Special {
  std::string token;
  std::uint32_t id;
};

/// Puts special tokens before and after the sequence, with type id 0.
void surround(Encoding& e, const std::vector<Special>& before, const std::vector<Special>& after,
              std::uint32_t sequence_type) {
  // Built apart and moved into e at the end, because entries in front would otherwise shift all
  // six vectors. Every vector must get one entry per token, or their indexes no longer agree.
  Encoding out;
  const std::size_t n = before.size() + e.size() + after.size();
  out.ids.reserve(n);
  out.type_ids.reserve(n);
  out.tokens.reserve(n);
  out.offsets.reserve(n);
  out.special_tokens_mask.reserve(n);
  out.attention_mask.reserve(n);
  auto special = [&out](const Special& s) {
    out.ids.push_back(s.id);
    out.type_ids.push_back(0);
    out.tokens.push_back(s.token);
    // A special token comes from no input text, so it gets the empty range {0, 0}.
    out.offsets.emplace_back(0, 0);
    out.special_tokens_mask.push_back(1);
    out.attention_mask.push_back(1);
  };
  for (const auto& s : before) special(s);
  for (std::size_t i = 0; i < e.size(); ++i) {
    out.ids.push_back(e.ids[i]);
    // The sequence's earlier type ids are overwritten here, not carried over.
    out.type_ids.push_back(sequence_type);
    // Moving the string empties e.tokens[i], which is fine because e is replaced as a whole below.
    // e.size() must not change during this loop.
    out.tokens.push_back(std::move(e.tokens[i]));
    out.offsets.push_back(e.offsets[i]);
    out.special_tokens_mask.push_back(e.special_tokens_mask[i]);
    out.attention_mask.push_back(e.attention_mask[i]);
  }
  for (const auto& s : after) special(s);
  e = std::move(out);
}

// Reads a two-element array such as ["[SEP]", 102]. The tests run left to right, so the elements
// are touched after the array and its size are known to fit. The id is compared as 64 bits before
// it is narrowed to 32, so a larger number fails instead of losing its high bits.
Special read_pair(const Node& n) {
  const auto& v = n.value();
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_number_unsigned() ||
      v[1].get<std::uint64_t>() > 0xFFFFFFFFu) {
    n.fail("expected [token, id]");
  }
  return {v[0].get<std::string>(), v[1].get<std::uint32_t>()};
}

// Serves both BertProcessing and RobertaProcessing, which differ here in the trimming flags alone.
// Trimming comes before surround, so it sees just the tokens of the text.
struct Bert : PostProcessor {
  Special cls, sep;
  bool byte_level_trim = false, add_prefix_space = false;
  // Must match what surround adds in process: one cls and one sep. encode_one subtracts this from
  // the maximum length before truncating.
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& e, bool add_special) const override {
    if (byte_level_trim) trim_byte_level_offsets(e, add_prefix_space);
    if (add_special) surround(e, {cls}, {sep}, 0);
  }
};

// Adds no tokens, so it ignores the add_special argument and trims either way.
struct ByteLevel : PostProcessor {
  bool trim = true, add_prefix_space = true;
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding& e, bool) const override {
    if (trim) trim_byte_level_offsets(e, add_prefix_space);
  }
};

// Holds the template already split at its sequence: `before` and `after` are in output order, and
// their sizes give the count that truncation reserves.
struct Template : PostProcessor {
  std::vector<Special> before, after;
  std::uint32_t sequence_type = 0;
  std::size_t added_tokens() const override { return before.size() + after.size(); }
  void process(Encoding& e, bool add_special) const override {
    // Without special tokens the sequence still takes its type id.
    if (add_special) {
      surround(e, before, after, sequence_type);
    } else {
      std::fill(e.type_ids.begin(), e.type_ids.end(), sequence_type);
    }
  }
};

// Runs its parts in file order on the same Encoding, so a later part also sees the special tokens
// an earlier one added. The room to reserve is the sum over the parts.
struct Sequence : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> parts;
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& p : parts) n += p->added_tokens();
    return n;
  }
  void process(Encoding& e, bool add_special) const override {
    for (const auto& p : parts) p->process(e, add_special);
  }
};

// Walks the pieces of the `single` template and flips from `before` to `after` at the sequence.
// For [CLS], sequence, [SEP] it gives before = {[CLS]} and after = {[SEP]}. Exactly one sequence
// is required; none or two fail with the path of the template or piece.
std::unique_ptr<PostProcessor> read_template(const Node& n) {
  auto t = std::make_unique<Template>();
  const Node specials = n.at("special_tokens");
  bool seen_sequence = false;
  for (const Node& piece : n.at("single").items()) {
    if (piece.has("Sequence")) {
      if (seen_sequence) piece.fail("the single template holds two sequences");
      seen_sequence = true;
      t->sequence_type = static_cast<std::uint32_t>(piece.at("Sequence").uint_or("type_id", 0));
      continue;
    }
    const std::string name = piece.at("SpecialToken").str("id");
    // Tested here so that the error names the template piece that uses the token; at() would
    // report a missing field of special_tokens.
    if (!specials.value().is_object() || !specials.value().contains(name)) {
      piece.fail("special token `" + name + "` is not in special_tokens");
    }
    const Node special = specials.at(name.c_str());
    const auto ids = special.at("ids").items();
    const auto tokens = special.at("tokens").items();
    if (ids.size() != tokens.size()) special.fail("ids and tokens differ in length");
    // One template name may stand for several tokens. Each id and token pair becomes its own
    // Special, in order, and counts separately in added_tokens.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i].value().is_number_unsigned() || !tokens[i].value().is_string())
        special.fail("bad id or token");
      Special s{tokens[i].value().get<std::string>(), ids[i].value().get<std::uint32_t>()};
      (seen_sequence ? t->after : t->before).push_back(std::move(s));
    }
  }
  if (!seen_sequence) n.fail("the single template holds no sequence");
  return t;
}

// Decoders.

struct ByteLevelDecoder : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    // The bytes of all tokens are joined before UTF-8 is decoded, because one character's bytes
    // may be spread over several tokens.
    std::string bytes;
    for (const auto& t : tokens) {
      std::string mapped;
      bool all = true;
      for (std::size_t at = 0; at < t.size();) {
        const int b = char_to_byte(next_char(t, at));
        if (b < 0) {
          all = false;
          break;
        }
        mapped.push_back(static_cast<char>(b));
      }
      // A token with even one character outside the byte table is taken as plain text in full; a
      // half-mapped result is thrown away.
      bytes += all ? mapped : t;
    }
    // The whole text becomes a single token, even for an empty list. Later decoders in a sequence
    // therefore see one string.
    tokens.assign(1, std::string());
    // Lossy: each maximal ill-formed subsequence becomes U+FFFD.
    std::string& out = tokens[0];
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto b0 = static_cast<unsigned char>(bytes[at]);
      std::size_t n = 0;
      char32_t min = 0;
      if (b0 < 0x80) {
        out.push_back(static_cast<char>(b0));
        ++at;
        continue;
      }
      // n is the length the lead byte announces. It stays 0 for bytes that can't start a character
      // (0x80 to 0xC1 and 0xF5 to 0xFF), and those fall through to one U+FFFD with ok = 1.
      if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2, min = 0x80;
      else if (b0 >= 0xE0 && b0 <= 0xEF)
        n = 3, min = 0x800;
      else if (b0 >= 0xF0 && b0 <= 0xF4)
        n = 4, min = 0x10000;
      std::size_t ok = 1;
      if (n > 0) {
        char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        // Counts in ok how many bytes could still begin a well-formed character. For E2 82 41 it
        // stops at 41 with ok = 2, so E2 82 gives one U+FFFD and 41 is then read again as the
        // letter A.
        while (ok < n && at + ok < bytes.size()) {
          const auto b = static_cast<unsigned char>(bytes[at + ok]);
          if ((b & 0xC0) != 0x80) break;
          // The second byte's range decides early whether the sequence can be well formed.
          if (ok == 1) {
            // These ranges shut out overlong forms (E0, F0), surrogates (ED) and values above
            // U+10FFFF (F4). For ED A0 80 the loop stops with ok = 1, and the two bytes left over
            // give a U+FFFD each, three in all.
            if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                (b0 == 0xF4 && b > 0x8F)) {
              break;
            }
          }
          c = (c << 6) | (b & 0x3F);
          ++ok;
        }
        if (ok == n && c >= min) {
          out.append(bytes, at, n);
          at += n;
          continue;
        }
      }
      out += "\xEF\xBF\xBD";
      // ok is at least 1, so the scan moves on after every bad byte.
      at += ok;
    }
  }
};

// Applies the rules one after another, each to the result of the one before, so their order
// matters. Within one rule the search goes on after the hit in the old string, so replaced text is
// not searched again by that rule.
std::string wordpiece_cleanup(std::string s) {
  static const std::pair<const char*, const char*> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kRules) {
    std::string out;
    const std::string_view f(from);
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(f, at)) != std::string::npos; at = hit + f.size()) {
      out.append(s, at, hit - at);
      out += to;
    }
    out.append(s, at);
    s = std::move(out);
  }
  return s;
}

// Rebuilds spacing token by token: a token with the prefix joins the word before it, and others
// get a space in front. "play", "##ing", "." becomes "play", "ing", "." because cleanup turns " ."
// back into ".".
struct WordPieceDecoder : Decoder {
  std::string prefix = "##";
  bool cleanup = true;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // The first token has nothing before it, so it gets no space and keeps a prefix if it has
      // one.
      if (i != 0) {
        // An empty prefix matches every token, so no spaces are added then.
        if (t.rfind(prefix, 0) == 0) {
          t.erase(0, prefix.size());
        } else {
          t = " " + t;  // (insert(0, ...) trips a false -Wrestrict in gcc 12)
        }
      }
      // Runs after the space is added, since the rules look for that leading space. It sees one
      // token at a time and can't match across two.
      if (cleanup) t = wordpiece_cleanup(std::move(t));
    }
  }
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at the same place over and over without moving on. The strings
  // come from the tokenizer file and may be empty.
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at);
  s = std::move(out);
}

struct MetaspaceDecoder : Decoder {
  std::string replacement = "\u2581";
  bool prepend = true;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], replacement, " ");
      // Takes one space at most, and from the first token alone: with the default marker, "▁▁x"
      // becomes "  x" and then " x". The test must follow the replacement, because before it the
      // marker is still there instead of the space.
      if (i == 0 && prepend && !tokens[i].empty() && tokens[i][0] == ' ') tokens[i].erase(0, 1);
    }
  }
};

struct BpeDecoder : Decoder {
  std::string suffix = "</w>";
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // The suffix marks the end of a word, so it turns into a space between words and into
      // nothing in the last token: "low</w>", "er</w>" gives "low ", "er".
      replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
    }
  }
};

struct ReplaceDecoder : Decoder {
  Regex pattern;
  std::string content;
  ReplaceDecoder(Regex p, std::string c) : pattern(std::move(p)), content(std::move(c)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::string out;
      std::size_t at = 0;
      // The ranges are byte positions in t, so t stays unchanged until the loop is done. Matches
      // are sought within one token, and since find_all leaves out empty matches, content is not
      // inserted at them.
      for (auto [s, e] : pattern.find_all(t)) {
        out.append(t, at, s - at);
        out += content;
        at = e;
      }
      out.append(t, at);
      t = std::move(out);
    }
  }
};

// Removes up to `start` copies of content from the front of each token and up to `stop` from its
// end. With a space as content and start = 1, a token with two leading spaces keeps one.
struct StripDecoder : Decoder {
  std::string content;
  std::size_t start = 0, stop = 0;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      // Empty content would match every time and remove nothing, so the loop would spin for the
      // full count; the test ends it at once.
      for (std::size_t i = 0; i < start && !content.empty() && t.rfind(content, 0) == 0; ++i) {
        t.erase(0, content.size());
      }
      for (std::size_t i = 0; i < stop && !content.empty() && t.size() >= content.size() &&
                              t.compare(t.size() - content.size(), content.size(), content) == 0;
           ++i) {
        t.erase(t.size() - content.size());
      }
    }
  }
};

// Gives the decoders after it the whole text at once, so that Strip or Replace can work across
// former token borders. An empty list becomes one empty string.
struct FuseDecoder : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

// Gathers runs of byte tokens such as <0xE4> and turns a run into text when it ends. <0xE4>,
// <0xBD>, <0xA0> form one character, while the first two alone give two U+FFFD. Validity is judged
// for the run as a whole, so one bad byte replaces its valid neighbours too.
struct ByteFallbackDecoder : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    std::size_t pending_count = 0;
    auto flush = [&] {
      if (pending_count == 0) return;
      // Bytes that do not form UTF-8 become one U+FFFD each.
      if (base::utf8::valid(pending)) {
        out.push_back(std::move(pending));
      } else {
        std::string marks;
        for (std::size_t i = 0; i < pending_count; ++i) marks += "\xEF\xBF\xBD";
        out.push_back(std::move(marks));
      }
      // After the move above the string's content is unspecified, so it is cleared before the next
      // run begins.
      pending.clear();
      pending_count = 0;
    };
    for (auto& t : tokens) {
      unsigned value = 0;
      if (t.size() == 6 && t.rfind("<0x", 0) == 0 && t[5] == '>' &&
          std::sscanf(t.c_str() + 3, "%2X", &value) == 1) {
        pending.push_back(static_cast<char>(value));
        ++pending_count;
        continue;
      }
      // The waiting bytes must go out before this token, or the order of the text would change.
      flush();
      out.push_back(std::move(t));
    }
    // A run at the very end has no later token to close it.
    flush();
    tokens = std::move(out);
  }
};

struct SequenceDecoder : Decoder {
  std::vector<std::unique_ptr<Decoder>> parts;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& p : parts) p->decode_chain(tokens);
  }
};

}  // namespace

std::unique_ptr<PostProcessor> read_post_processor(const Node& n) {
  const std::string type = n.type();
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto b = std::make_unique<Bert>();
    // Both pairs are required; at() fails if one is absent.
    b->cls = read_pair(n.at("cls"));
    b->sep = read_pair(n.at("sep"));
    if (type == "RobertaProcessing") {
      b->byte_level_trim = n.flag_or("trim_offsets", true);
      b->add_prefix_space = n.flag_or("add_prefix_space", true);
    }
    return b;
  }
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevel>();
    b->trim = n.flag_or("trim_offsets", true);
    b->add_prefix_space = n.flag_or("add_prefix_space", true);
    return b;
  }
  if (type == "TemplateProcessing") return read_template(n);
  if (type == "Sequence") {
    auto s = std::make_unique<Sequence>();
    for (const Node& item : n.at("processors").items())
      s->parts.push_back(read_post_processor(item));
    return s;
  }
  // fail throws, so an unknown type stops the reading of the file and nothing is returned.
  n.fail("unsupported post_processor `" + type + "`");
}

std::unique_ptr<Decoder> read_decoder(const Node& n) {
  const std::string type = n.type();
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "WordPiece") {
    auto d = std::make_unique<WordPieceDecoder>();
    d->prefix = n.str_or("prefix", "##");
    d->cleanup = n.flag_or("cleanup", true);
    return d;
  }
  if (type == "Metaspace") {
    auto d = std::make_unique<MetaspaceDecoder>();
    d->replacement = n.str_or("replacement", "\u2581");
    // prepend_scheme wins over add_prefix_space, which supplies the fallback. Any scheme other
    // than "never" drops the leading space. The fallback is worked out first in every case, so an
    // add_prefix_space of the wrong type fails even when a scheme is given.
    d->prepend = n.str_or("prepend_scheme",
                          n.flag_or("add_prefix_space", true) ? "always" : "never") != "never";
    return d;
  }
  if (type == "BPEDecoder") {
    auto d = std::make_unique<BpeDecoder>();
    d->suffix = n.str_or("suffix", "</w>");
    return d;
  }
  if (type == "Replace") return std::make_unique<ReplaceDecoder>(read_pattern(n), n.str("content"));
  if (type == "Strip") {
    auto d = std::make_unique<StripDecoder>();
    d->content = n.str("content");
    d->start = n.uint_or("start", 0);
    d->stop = n.uint_or("stop", 0);
    return d;
  }
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Sequence") {
    auto s = std::make_unique<SequenceDecoder>();
    // Order in the file is order of execution in SequenceDecoder.
    for (const Node& item : n.at("decoders").items()) s->parts.push_back(read_decoder(item));
    return s;
  }
  n.fail("unsupported decoder `" + type + "`");
}

}  // namespace vornex::tokenizer
