// Reading a tokenizer file, and encoding: added tokens, normaliser, pre-tokeniser, model,
// truncation, post-processor, padding; decoding.
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"
#include "serde/serde.h"
#include "tokenizer/pipeline.h"

namespace vornex::tokenizer {

// Node -----------------------------------------------------------------------------------------

bool Node::has(const char* key) const {
  // A null field counts as absent. The readers with a fallback and the optional sections in
  // read_pipeline depend on this.
  return v_.is_object() && v_.contains(key) && !v_.at(key).is_null();
}

// Extends the path for error messages, as in post_processor.cls. Unlike has, it accepts a field
// that is null; the type check in str or uint then rejects it.
Node Node::at(const char* key) const {
  if (!v_.is_object()) fail("expected an object");
  auto it = v_.find(key);
  if (it == v_.end()) fail(std::string("missing field `") + key + "`");
  return Node(*it, path_.empty() ? key : path_ + "." + key);
}

std::string Node::str(const char* key) const {
  const Node n = at(key);
  // Failing on the child puts the field's own path in the message.
  if (!n.v_.is_string()) n.fail("expected a string");
  return n.v_.get<std::string>();
}

std::string Node::str_or(const char* key, std::string fallback) const {
  // The fallback covers an absent or null field; a value of the wrong type still fails.
  return has(key) ? str(key) : std::move(fallback);
}

bool Node::flag_or(const char* key, bool fallback) const {
  if (!has(key)) return fallback;
  const Node n = at(key);
  if (!n.v_.is_boolean()) n.fail("expected a boolean");
  return n.v_.get<bool>();
}

std::uint64_t Node::uint(const char* key) const {
  const Node n = at(key);
  if (!n.v_.is_number_unsigned()) n.fail("expected an unsigned integer");
  return n.v_.get<std::uint64_t>();
}

std::uint64_t Node::uint_or(const char* key, std::uint64_t fallback) const {
  return has(key) ? uint(key) : fallback;
}

std::vector<Node> Node::items() const {
  if (!v_.is_array()) fail("expected an array");
  std::vector<Node> out;
  out.reserve(v_.size());
  // The index goes into the path, so an error reads like added_tokens[3].id.
  for (std::size_t i = 0; i < v_.size(); ++i)
    out.emplace_back(v_[i], path_ + "[" + std::to_string(i) + "]");
  return out;
}

void Node::fail(std::string_view what) const {
  // Ends the reading from any depth; from_json catches it and returns the message as its error.
  throw FileError(path_.empty() ? std::string(what) : path_ + ": " + std::string(what));
}

// Reading --------------------------------------------------------------------------------------

namespace {

// Padding beyond this many tokens is refused: a file must not make every encoding huge.
constexpr std::size_t kMaxPadLength = 1 << 20;

Direction read_direction(const Node& n) {
  const std::string d = n.str_or("direction", "Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  n.fail("direction: expected `Left` or `Right`");
}

// Builds the pipeline from the parsed file. The model is required and the other sections are
// optional. Added tokens come last because their content is put through the normalizer, which has
// to exist by then.
std::unique_ptr<Pipeline> read_pipeline(const json::Value& doc) {
  const Node root(doc, "");
  if (!doc.is_object()) root.fail("expected an object");
  auto p = std::make_unique<Pipeline>();
  p->model = read_model(root.at("model"));
  if (root.has("normalizer")) p->normalizer = read_normalizer(root.at("normalizer"));
  if (root.has("pre_tokenizer")) p->pre_tokenizer = read_pre_tokenizer(root.at("pre_tokenizer"));
  if (root.has("post_processor"))
    p->post_processor = read_post_processor(root.at("post_processor"));
  if (root.has("decoder")) p->decoder = read_decoder(root.at("decoder"));
  if (root.has("truncation")) {
    const Node t = root.at("truncation");
    Truncation tr;
    tr.max_length = t.uint("max_length");
    tr.direction = read_direction(t);
    // The strategy is checked for a known name; truncate itself works by length and direction.
    const std::string strategy = t.str_or("strategy", "LongestFirst");
    if (strategy != "LongestFirst" && strategy != "OnlyFirst" && strategy != "OnlySecond") {
      t.fail("strategy: unknown `" + strategy + "`");
    }
    p->truncation = tr;
  }
  if (root.has("padding")) {
    const Node n = root.at("padding");
    Padding pad;
    const Node strategy = n.at("strategy");
    if (strategy.value().is_string()) {
      // BatchLongest leaves fixed_length unset, which pad takes as the sign to use the longest
      // encoding.
      if (strategy.value() != "BatchLongest")
        strategy.fail("expected `BatchLongest` or {\"Fixed\": n}");
    } else {
      pad.fixed_length = strategy.uint("Fixed");
      if (*pad.fixed_length > kMaxPadLength) strategy.fail("fixed length too large");
    }
    pad.direction = read_direction(n);
    if (n.has("pad_to_multiple_of")) {
      pad.pad_to_multiple_of = n.uint("pad_to_multiple_of");
      // Bounded like the fixed length, because pad rounds up to this multiple and could otherwise
      // reach any size.
      if (*pad.pad_to_multiple_of > kMaxPadLength) n.fail("pad_to_multiple_of too large");
    }
    pad.pad_id = static_cast<std::uint32_t>(n.uint_or("pad_id", 0));
    pad.pad_type_id = static_cast<std::uint32_t>(n.uint_or("pad_type_id", 0));
    pad.pad_token = n.str_or("pad_token", "[PAD]");
    p->padding = pad;
  }
  if (root.has("added_tokens")) {
    for (const Node& item : root.at("added_tokens").items()) {
      AddedToken t;
      const std::uint64_t id = item.uint("id");
      // Compared while still 64 bits wide, before the narrowing below.
      if (id > 0x7FFFFFFF) item.fail("id out of range");
      t.id = static_cast<std::uint32_t>(id);
      t.content = item.str("content");
      if (t.content.empty()) item.fail("content: empty");
      t.single_word = item.flag_or("single_word", false);
      t.lstrip = item.flag_or("lstrip", false);
      t.rstrip = item.flag_or("rstrip", false);
      t.normalized = item.flag_or("normalized", true);
      t.special = item.flag_or("special", false);
      p->added_by_content[t.content] = t.id;
      // size() is read before the push, so it is the index this token is about to get. The maps
      // must be filled before t is moved away. If a content or id is repeated, the later token
      // takes the map entry, while both stay in the list.
      p->added_by_id[t.id] = p->added.size();
      p->added.push_back(std::move(t));
    }
  }
  // Tokens marked not normalised, special or not, are found in the raw text first; the others in
  // the normalised text between them (with no normaliser, that text as it is), in their
  // normalised form, which is also what decoding gives for them.
  std::vector<std::string> raw, normalized;
  for (std::size_t i = 0; i < p->added.size(); ++i) {
    AddedToken& t = p->added[i];
    if (!t.normalized) {
      raw.push_back(t.content);
      // raw[k] and raw_added.tokens[k] must describe the same token, because split_added finds the
      // token through the matcher's index. The normalised lists below follow the same rule.
      p->raw_added.tokens.push_back(i);
      continue;
    }
    NormalizedText n = NormalizedText::from_original(t.content, 0);
    if (p->normalizer) {
      p->normalizer->normalize(n);
      if (n.text != t.content) t.decoded = n.text;
    }
    // A token that normalises to nothing has no text to be found by, so it is left out of both
    // lists but can still be looked up by id or content.
    if (n.text.empty()) continue;
    normalized.push_back(std::move(n.text));
    p->normalized_added.tokens.push_back(i);
  }
  p->raw_added.matcher = LongestMatcher(raw);
  p->normalized_added.matcher = LongestMatcher(normalized);
  return p;
}

/// The character before byte `at` of valid UTF-8 `s` (at > 0).
char32_t char_before(std::string_view s, std::size_t at) {
  // Walks back over continuation bytes (10xxxxxx) to the lead byte, then decodes forward from
  // there.
  std::size_t back = at - 1;
  while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
  return next_char(s, back);
}

/// A piece of the input: text to tokenise, or an added token found in it.
struct Segment {
  NormalizedText text;
  const AddedToken* added = nullptr;
};

/// Cuts `text` at the added tokens of `patterns`: at the leftmost place where one begins, the
/// longest that does, as its flags allow; then on from its end.
void split_added(const Pipeline& p, const Pipeline::AddedPatterns& patterns, NormalizedText text,
                 std::vector<Segment>& out) {
  const std::string& s = text.text;
  std::vector<LongestMatcher::Start> starts;
  patterns.matcher.starts(s, starts);
  // `at` is where the next hit may begin, and `previous_stop` is the end of the last piece written
  // out. They differ after a rejected hit, whose text stays part of the plain piece around it.
  std::size_t at = 0, previous_stop = 0;
  for (const LongestMatcher::Start& hit : starts) {
    // Skips a hit that begins inside one already handled.
    if (hit.at < at) continue;
    const AddedToken& token = p.added[patterns.tokens[hit.index]];
    std::size_t start = hit.at, stop = hit.at + hit.length;
    // Set before the single_word test, so a rejected hit uses up its range too and shorter tokens
    // inside it are not tried.
    at = stop;
    // The token must not touch a word character on either side: "cat" is rejected in "concat"
    // because of the n before it. The start and end of the text count as borders.
    if (token.single_word) {
      const bool start_ok = start == 0 || !is_word_char(char_before(s, start));
      std::size_t next = stop;
      const bool stop_ok = stop == s.size() || !is_word_char(next_char(s, next));
      if (!start_ok || !stop_ok) continue;
    }
    if (token.lstrip) {
      // Takes in the whitespace on the left, but not beyond the last piece, so pieces can't
      // overlap. The inner loop steps over continuation bytes so that start lands on a whole
      // character.
      while (start > previous_stop && is_whitespace(char_before(s, start))) {
        --start;
        while (start > previous_stop && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
          --start;
      }
    }
    if (token.rstrip) {
      while (stop < s.size()) {
        std::size_t next = stop;
        if (!is_whitespace(next_char(s, next))) break;
        stop = next;
      }
      // A hit that begins in the whitespace just taken in must be skipped too. With both strip
      // flags, [X] in "a [X] b" grows from {2, 5} to {1, 6}, and the pieces are "a", " [X] " and
      // "b".
      at = stop;
    }
    if (start > previous_stop) out.push_back({text.slice(previous_stop, start), nullptr});
    // Points into p.added, so the pipeline must stay unchanged while segments are in use. The
    // segment's text includes any whitespace taken in.
    out.push_back({text.slice(start, stop), &token});
    previous_stop = stop;
  }
  if (previous_stop < s.size()) out.push_back({text.slice(previous_stop, s.size()), nullptr});
}

// The one place where encode_one adds an entry, which keeps the six vectors in step. The mask is 0
// even for added tokens found in the text; surround sets 1 for those it inserts.
void push_token(Encoding& e, std::uint32_t id, std::string token, Span span) {
  e.ids.push_back(id);
  e.type_ids.push_back(0);
  e.tokens.push_back(std::move(token));
  e.offsets.emplace_back(span.first, span.second);
  e.special_tokens_mask.push_back(0);
  e.attention_mask.push_back(1);
}

// Needs from + count <= v.size(), or resize would add empty entries. The front goes first: for 5
// entries with from = 2 and count = 3, the last three remain.
template <class T>
void keep_range(std::vector<T>& v, std::size_t from, std::size_t count) {
  if (from > 0) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(from));
  v.resize(count);
}

void truncate(Encoding& e, std::size_t keep, Direction direction) {
  if (e.size() <= keep) return;
  // Right cuts at the right and keeps the beginning; Left keeps the last `keep` tokens. The early
  // return above keeps this subtraction from wrapping.
  const std::size_t from = direction == Direction::Right ? 0 : e.size() - keep;
  keep_range(e.ids, from, keep);
  keep_range(e.type_ids, from, keep);
  keep_range(e.tokens, from, keep);
  keep_range(e.offsets, from, keep);
  keep_range(e.special_tokens_mask, from, keep);
  keep_range(e.attention_mask, from, keep);
}

template <class T>
void pad_vector(std::vector<T>& v, std::size_t n, const T& value, Direction d) {
  if (d == Direction::Right) {
    v.insert(v.end(), n, value);
  } else {
    v.insert(v.begin(), n, value);
  }
}

void pad(std::vector<Encoding>& batch, const Padding& padding) {
  std::size_t target = 0;
  if (padding.fixed_length) {
    target = *padding.fixed_length;
  } else {
    for (const auto& e : batch) target = std::max(target, e.size());
  }
  // Rounds up: a target of 13 with multiple 8 has remainder 5, so 3 is added to give 16. A fixed
  // length is rounded as well. A multiple of 0 is ignored, which avoids a division by zero.
  if (padding.pad_to_multiple_of && *padding.pad_to_multiple_of > 0 &&
      target % *padding.pad_to_multiple_of != 0) {
    target += *padding.pad_to_multiple_of - target % *padding.pad_to_multiple_of;
  }
  for (auto& e : batch) {
    // Padding does not shorten, so an encoding longer than the target stays as it is.
    if (e.size() >= target) continue;
    const std::size_t n = target - e.size();
    const Direction d = padding.direction;
    pad_vector(e.ids, n, padding.pad_id, d);
    pad_vector(e.type_ids, n, padding.pad_type_id, d);
    pad_vector(e.tokens, n, padding.pad_token, d);
    pad_vector(e.offsets, n, std::pair<std::size_t, std::size_t>{0, 0}, d);
    // Padding is marked as special and gets attention 0, which sets it apart from the text's own
    // tokens.
    pad_vector(e.special_tokens_mask, n, std::uint32_t{1}, d);
    pad_vector(e.attention_mask, n, std::uint32_t{0}, d);
  }
}

/// Encodes one text without padding.
std::expected<Encoding, std::string> encode_one(const Pipeline& p, std::string_view text,
                                                bool add_special) {
  // Spans hold 32-bit byte positions, so every position in the text has to fit.
  if (text.size() > 0xFFFFFFF0u) return std::unexpected(std::string("input longer than 4 GiB"));
  // next_char and utf8_length trust the lead bytes, so this check comes before any splitting.
  if (!base::utf8::valid(text)) return std::unexpected(std::string("input is not valid UTF-8"));
  Encoding e;
  std::vector<Segment> raw;
  split_added(p, p.raw_added, NormalizedText::from_original(text, 0), raw);
  std::vector<NormalizedText> words;
  std::vector<WordToken> word_tokens;
  for (auto& segment : raw) {
    if (segment.added != nullptr) {
      // The range must be read before the next line moves the text out of the segment.
      const Span span = segment.text.original(0, segment.text.text.size());
      push_token(e, segment.added->id, std::move(segment.text.text), span);
      continue;
    }
    // Runs on the text between raw added tokens, so those keep their exact form. Tokens matched in
    // normalised form are sought afterwards.
    if (p.normalizer) p.normalizer->normalize(segment.text);
    std::vector<Segment> pieces;
    split_added(p, p.normalized_added, std::move(segment.text), pieces);
    for (auto& piece : pieces) {
      if (piece.added != nullptr) {
        const Span span = piece.text.original(0, piece.text.text.size());
        push_token(e, piece.added->id, std::move(piece.text.text), span);
        continue;
      }
      // Starts as the whole piece, which the pre-tokeniser splits in place. Without one, the model
      // gets the piece as a single word. Both vectors are reused to save allocations.
      words.clear();
      words.push_back(std::move(piece.text));
      if (p.pre_tokenizer) p.pre_tokenizer->split(words);
      for (const auto& word : words) {
        word_tokens.clear();
        p.model->tokenize(word.text, word_tokens);
        for (const auto& t : word_tokens) {
          const std::string* name = p.model->id_to_token(t.id);
          // The model reports positions within the word; original maps them back to bytes of the
          // caller's text. An id without a name gets an empty token string.
          push_token(e, t.id, name != nullptr ? *name : std::string(),
                     word.original(t.start, t.end));
        }
      }
    }
  }
  if (p.truncation) {
    // Room for special tokens is taken off before truncating, so the final length keeps to the
    // limit: with max_length 512 and 2 added tokens, 510 remain. If the added tokens alone reach
    // the limit, room is 0 and none of the text's tokens are kept.
    const std::size_t added =
        add_special && p.post_processor ? p.post_processor->added_tokens() : 0;
    const std::size_t room =
        p.truncation->max_length > added ? p.truncation->max_length - added : 0;
    truncate(e, room, p.truncation->direction);
  }
  // Runs without special tokens too, since offset trimming and type ids still apply.
  if (p.post_processor) p.post_processor->process(e, add_special);
  return e;
}

}  // namespace

// Tokenizer ------------------------------------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<Pipeline> p) : p_(std::move(p)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto doc = serde::parse_json_text(json_text);
  if (!doc) return std::unexpected(doc.error().text());
  // Readers report a bad file by throwing; both kinds of exception become the returned error here.
  try {
    return Tokenizer(read_pipeline(*doc));
  } catch (const FileError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const json::Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = base::read_regular_file(path);
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error().text());
  return from_json(*text);
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text,
                                                       bool add_special_tokens) const {
  auto e = encode_one(*p_, text, add_special_tokens);
  if (!e) return e;
  if (p_->padding) {
    // pad works on a batch, so a single text is a batch of one. With BatchLongest it then grows
    // only to reach a multiple.
    std::vector<Encoding> one;
    one.push_back(std::move(*e));
    pad(one, *p_->padding);
    return std::move(one[0]);
  }
  return e;
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(
    std::span<const std::string> texts, bool add_special_tokens) const {
  // Every text has its own slot from the start, so the threads write to different elements and
  // need no lock, and the order of the input is kept.
  std::vector<std::expected<Encoding, std::string>> results(texts.size());
  auto work = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      results[i] = encode_one(*p_, texts[i], add_special_tokens);
  };
  // Large batches are spread over the machine's cores; small ones are not worth a thread.
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  // hardware_concurrency may return 0, hence the lower bound of 1. More threads than texts would
  // have nothing to do.
  const std::size_t threads =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), texts.size());
  if (threads > 1 && bytes >= 16384) {
    // The jthreads join when this block ends, so all results are complete before they are read
    // below. Moving the pool out of the block would break that.
    std::vector<std::jthread> pool;
    // Rounds up so that no text is left over. For 10 texts and 4 threads, per = 3: the pool gets 3
    // to 6, 6 to 9 and 9 to 10, and the calling thread does 0 to 3.
    const std::size_t per = (texts.size() + threads - 1) / threads;
    for (std::size_t from = per; from < texts.size(); from += per) {
      pool.emplace_back(work, from, std::min(texts.size(), from + per));
    }
    work(0, std::min(per, texts.size()));
  } else {
    work(0, texts.size());
  }
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (auto& r : results) {
    // One bad text fails the whole batch, with the error of the first in input order, whichever
    // thread finished first.
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  // Comes after all texts are encoded, because the longest one sets the target.
  if (p_->padding) pad(out, *p_->padding);
  return out;
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                                          bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    // Added tokens are looked up before the model, so they win when both know the id. An id known
    // to neither is dropped without an error.
    if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end()) {
      const AddedToken& t = p_->added[it->second];
      if (skip_special_tokens && t.special) continue;
      tokens.push_back(t.text());
    } else if (const std::string* name = p_->model->id_to_token(id)) {
      tokens.push_back(*name);
    }
  }
  // A decoder decides about spaces itself, so its results are joined directly; without one, the
  // tokens are separated by single spaces.
  if (p_->decoder) {
    p_->decoder->decode_chain(tokens);
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
  }
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Same precedence as in decode: added tokens first, then the model's vocabulary.
  if (auto it = p_->added_by_content.find(std::string(token)); it != p_->added_by_content.end())
    return it->second;
  return p_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end())
    return p_->added[it->second].text();
  if (const std::string* name = p_->model->id_to_token(id)) return *name;
  return std::nullopt;
}

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = p_->model->size();
  // Counts an added token only if the model has no such id. A model with 100 ids and added tokens
  // 5, which it has, and 100, which it lacks, gives 101.
  for (const auto& t : p_->added) n += !p_->model->id_to_token(t.id);
  return n;
}

const std::optional<Truncation>& Tokenizer::truncation() const {
  return p_->truncation;
}
const std::optional<Padding>& Tokenizer::padding() const {
  return p_->padding;
}

}  // namespace vornex::tokenizer
