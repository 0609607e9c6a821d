// The models: WordPiece (greedy longest match) and BPE (merges by rank).
#include <algorithm>
#include <queue>

#include "tokenizer/pipeline.h"

namespace vornex::tokenizer {
namespace {

/// Token text to id and back. Ids must be dense enough that the reverse table stays bounded by
/// the file's own size.
class Vocab {
 public:
  // Fills the text-to-id map first and checks every id on the way, then sizes the reverse table
  // from the largest id. The table is allocated only after the sparseness check, so one huge id
  // cannot make it large.
  void read(const Node& n) {
    const auto& v = n.value();
    if (!v.is_object()) n.fail("expected an object of token ids");
    by_token_.reserve(v.size());
    std::uint64_t max_id = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_number_unsigned())
        n.fail("id of `" + it.key() + "` is not an unsigned integer");
      const std::uint64_t id = it.value().get<std::uint64_t>();
      // The bound also keeps every id apart from `TokenTrie::kNone` and lets an id fit in one half
      // of the 64-bit merge keys.
      if (id > 0x7FFFFFFF) n.fail("id " + std::to_string(id) + " out of range");
      max_id = std::max(max_id, id);
      by_token_[it.key()] = static_cast<std::uint32_t>(id);
    }
    // One token may have an id up to 65551 (16 * 1 + 65536 = 65552 is refused); each further token
    // raises the bound by 16.
    if (!v.empty() && max_id >= 16 * v.size() + 65536)
      n.fail("ids are too sparse for the number of tokens");
    // Ids may have gaps: ids 0 and 5 make six entries, and `present_` stays false for 1 to 4,
    // which tells a gap from a token whose text is empty.
    by_id_.resize(v.empty() ? 0 : max_id + 1);
    present_.assign(by_id_.size(), false);
    for (const auto& [token, id] : by_token_) {
      by_id_[id] = token;
      present_[id] = true;
    }
  }
  std::optional<std::uint32_t> find(std::string_view token) const {
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return std::nullopt;
    return it->second;
  }
  // The pointer is into the vocabulary's own table and lasts as long as that table is unchanged; a
  // gap or an id past the end gives null.
  const std::string* token(std::uint32_t id) const {
    return id < by_id_.size() && present_[id] ? &by_id_[id] : nullptr;
  }
  std::size_t size() const { return by_token_.size(); }

  /// Heterogeneous look-up without building a string.
  struct Hash {
    using is_transparent = void;
    // `std::string` and `std::string_view` with the same characters hash alike, so a view finds a
    // stored string.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> by_token_;

 private:
  std::vector<std::string> by_id_;
  std::vector<bool> present_;
};

// A byte trie of token texts, flattened: each node's children sit together, sorted by byte.
class TokenTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // Built from the texts in sorted order: the texts below a node are one run of the sorted list,
  // and its children are the runs that share the next byte, so each node's edges are appended
  // together, already sorted. Runs wait on a stack, which holds a few per level.
  void build(std::vector<std::pair<std::string_view, std::uint32_t>> entries) {
    // Views compare as unsigned bytes, the order `child` searches in, and a text sorts before its
    // own extensions. The views are read only during the build; the trie keeps bytes and ids.
    std::sort(entries.begin(), entries.end());
    struct Run {
      std::size_t begin, end, depth;
      std::uint32_t node;
    };
    // A run is the range of entries that share their first `depth` bytes, all of them below
    // `node`. The first run is the whole list at the root.
    std::vector<Run> runs{{0, entries.size(), 0, 0}};
    nodes_.assign(1, {0, 0, kNone});
    while (!runs.empty()) {
      const Run run = runs.back();
      runs.pop_back();
      std::size_t i = run.begin;
      // Texts that end at this node come first in its run, so the loop takes their id and leaves
      // `i` at the first longer text.
      for (; i < run.end && entries[i].first.size() == run.depth; ++i)
        nodes_[run.node].token = entries[i].second;
      // Edges are appended for one node at a time, so `first` and `count` describe an unbroken
      // range. For "a", "ab" and "b" the root gets edges 0 and 1, to nodes 1 and 2; node 1 gets
      // edge 2 later, when its run is popped.
      nodes_[run.node].first = static_cast<std::uint32_t>(edges_.size());
      while (i < run.end) {
        const auto b = static_cast<unsigned char>(entries[i].first[run.depth]);
        std::size_t j = i + 1;
        while (j < run.end && static_cast<unsigned char>(entries[j].first[run.depth]) == b) ++j;
        const auto child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({0, 0, kNone});
        edges_.emplace_back(b, child);
        // The node is indexed afresh, since the `push_back` above may have moved the array.
        ++nodes_[run.node].count;
        runs.push_back({i, j, run.depth + 1, child});
        i = j;
      }
    }
  }
  // Binary search among the node's sorted edges. `node` must be a real node: a caller has to stop
  // at `kNone` before asking again.
  std::uint32_t child(std::uint32_t node, unsigned char b) const {
    const Node& n = nodes_[node];
    const auto first = edges_.begin() + n.first, last = first + n.count;
    auto it = std::lower_bound(first, last, b,
                               [](const auto& e, unsigned char v) { return e.first < v; });
    return it != last && it->first == b ? it->second : kNone;
  }
  std::uint32_t token(std::uint32_t node) const { return nodes_[node].token; }

 private:
  struct Node {
    std::uint32_t first, count, token;
  };
  std::vector<Node> nodes_;
  std::vector<std::pair<unsigned char, std::uint32_t>> edges_;
};

// Splits a word into the longest known pieces from the left. `vocab` and `prefix` must be set
// before `index()`, and `index()` must run before `tokenize`, which walks the tries it builds.
class WordPiece : public Model {
 public:
  // A file chooses the longest word that is split; longer words are one unknown token. The split
  // costs up to (word length) × (longest token) steps, so the limit is kept to a bound.
  static constexpr std::size_t kMaxCharsLimit = 1000;

  Vocab vocab;
  std::string unk_token = "[UNK]", prefix = "##";
  std::size_t max_chars = 100;
  std::uint32_t unk_id = 0;
  TokenTrie first_pieces;  // every token, for the start of a word
  TokenTrie next_pieces;   // tokens that begin with the prefix, without it, for the rest

  void index() {
    std::vector<std::pair<std::string_view, std::uint32_t>> first, next;
    first.reserve(vocab.size());
    for (const auto& [token, id] : vocab.by_token_) {
      first.emplace_back(token, id);
      // The prefix alone is left out, as nothing would remain of it. With prefix "##", "##ing" is
      // entered as "ing", so `tokenize` can match the word's bytes directly.
      if (token.size() > prefix.size() && token.starts_with(prefix))
        next.emplace_back(std::string_view(token).substr(prefix.size()), id);
    }
    first_pieces.build(std::move(first));
    next_pieces.build(std::move(next));
  }

  // Greedy longest match from the left, ends only on character boundaries. Each piece walks the
  // trie from its start, so a word costs its length times the longest token at most.
  void tokenize(std::string_view word, std::vector<WordToken>& out) const override {
    std::size_t chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" is two bytes but
    // counts once.
    for (unsigned char b : word) chars += (b & 0xC0) != 0x80;
    if (chars > max_chars) {
      out.push_back({unk_id, 0, word.size()});
      return;
    }
    const std::size_t first = out.size();
    auto boundary = [&](std::size_t i) {
      return i == word.size() || (static_cast<unsigned char>(word[i]) & 0xC0) != 0x80;
    };
    std::size_t start = 0;
    while (start < word.size()) {
      // Tokens with the prefix are in the first trie too, under their full text, so a word that
      // itself starts with "##" can match them.
      const TokenTrie& trie = start == 0 ? first_pieces : next_pieces;
      std::uint32_t node = 0, best = TokenTrie::kNone;
      std::size_t best_end = start;
      for (std::size_t i = start; i < word.size();) {
        node = trie.child(node, static_cast<unsigned char>(word[i]));
        if (node == TokenTrie::kNone) break;
        ++i;
        // The walk goes on after a match, so a longer token replaces a shorter one. With "un",
        // "una" and "##able", the word "unable" takes "una" and then needs a piece for "ble"; the
        // choice is never taken back.
        if (trie.token(node) != TokenTrie::kNone && boundary(i)) {
          best = trie.token(node);
          best_end = i;
        }
      }
      // One stretch without a piece makes the whole word unknown. The pieces added for this word
      // are dropped, while what `out` held before the call stays. Past this point `best_end` is
      // beyond `start`, so the loop always advances.
      if (best == TokenTrie::kNone) {
        out.resize(first);
        out.push_back({unk_id, 0, word.size()});
        return;
      }
      out.push_back({best, start, best_end});
      start = best_end;
    }
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    return vocab.find(t);
  }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab.token(id); }
  std::size_t size() const override { return vocab.size(); }
};

// Starts from one symbol per character and joins neighbours by the merge of lowest rank until none
// applies.
class Bpe : public Model {
 public:
  Vocab vocab;
  // When empty, a character with neither a token nor byte tokens produces no symbol.
  std::optional<std::uint32_t> unk_id;
  std::string prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  struct PairHash {
    std::size_t operator()(std::uint64_t k) const {
      return std::hash<std::uint64_t>{}(k * 0x9E3779B97F4A7C15ull);
    }
  };
  // (left id << 32 | right id) -> (rank << 32 | merged id)
  std::unordered_map<std::uint64_t, std::uint64_t, PairHash> merges;

  void tokenize(std::string_view word, std::vector<WordToken>& out) const override {
    // Only a word that is a token as a whole skips the merges; any other word goes through them as
    // usual.
    if (ignore_merges) {
      if (auto id = vocab.find(word)) {
        out.push_back({*id, 0, word.size()});
        return;
      }
    }
    // Symbols form a linked list by index, with -1 at either end. `start` and `len` count bytes of
    // the word, without any added prefix or suffix, and a `len` of 0 marks a symbol already merged
    // into its left neighbour.
    struct Symbol {
      std::uint32_t id;
      int prev, next;
      std::size_t start, len;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    std::string piece;
    bool last_unk = false;
    std::size_t at = 0;
    while (at < word.size()) {
      const std::size_t start = at;
      next_char(word, at);
      piece.clear();
      if (!prefix.empty() && start > 0) piece += prefix;
      piece.append(word.substr(start, at - start));
      // With suffix "</w>" and no prefix, "ab" is looked up as "a" and "b</w>".
      if (!suffix.empty() && at >= word.size()) piece += suffix;
      auto it = vocab.by_token_.find(std::string_view(piece));
      if (it != vocab.by_token_.end()) {
        symbols.push_back({it->second, 0, 0, start, at - start});
        last_unk = false;
        continue;
      }
      // The fallback spells the character's own bytes, without prefix or suffix, and is used only
      // if each byte has a token: "é" needs both "<0xC3>" and "<0xA9>". Ids are gathered first so
      // that a missing one leaves no partial symbols.
      if (byte_fallback) {
        bool all = true;
        std::vector<std::uint32_t> ids;
        for (std::size_t b = start; b < at; ++b) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(word[b]));
          auto byte_id = vocab.find(name);
          if (!byte_id) {
            all = false;
            break;
          }
          ids.push_back(*byte_id);
        }
        if (all) {
          for (std::size_t i = 0; i < ids.size(); ++i)
            symbols.push_back({ids[i], 0, 0, start + i, 1});
          last_unk = false;
          continue;
        }
      }
      if (unk_id) {
        // `last_unk` guarantees that the last symbol is an unknown one, so its range can be
        // stretched over this character.
        if (fuse_unk && last_unk) {
          symbols.back().len += at - start;
        } else {
          symbols.push_back({*unk_id, 0, 0, start, at - start});
        }
        last_unk = true;
      }
    }
    const int n = static_cast<int>(symbols.size());
    for (int i = 0; i < n; ++i) {
      symbols[i].prev = i - 1;
      symbols[i].next = i + 1 < n ? i + 1 : -1;
    }
    struct Candidate {
      std::uint32_t rank;
      int pos;
      std::uint32_t merged;
      // With `std::greater` the queue yields the lowest rank first and, among equal ranks, the
      // leftmost position.
      bool operator>(const Candidate& o) const {
        return rank != o.rank ? rank > o.rank : pos > o.pos;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Queues the merge of the symbol at `left` with its present right neighbour, if there is one.
    // The entry is a snapshot that later merges can make stale.
    auto consider = [&](int left) {
      const int right = symbols[left].next;
      if (right < 0) return;
      auto it = merges.find(static_cast<std::uint64_t>(symbols[left].id) << 32 | symbols[right].id);
      if (it == merges.end()) return;
      queue.push({static_cast<std::uint32_t>(it->second >> 32), left,
                  static_cast<std::uint32_t>(it->second)});
    };
    for (int i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[top.pos];
      // Stale entries are not removed from the queue but skipped here: the left symbol may have
      // been absorbed, have lost its neighbour, or now form a pair that does not merge to the same
      // id.
      if (left.len == 0 || left.next < 0) continue;
      Symbol& right = symbols[left.next];
      auto it = merges.find(static_cast<std::uint64_t>(left.id) << 32 | right.id);
      if (it == merges.end() || static_cast<std::uint32_t>(it->second) != top.merged) continue;
      // The left symbol takes over the right one's bytes and link, so its index stays valid. If "a
      // b" has rank 0, "ab c" rank 1 and "b c" no merge, "abc" first becomes "ab" and "c"; the new
      // pair is then queued and gives one token over bytes 0 to 3.
      left.id = top.merged;
      left.len += right.len;
      left.next = right.next;
      right.len = 0;
      // The back link must skip the absorbed symbol, or a later merge to the right would consider
      // a dead position.
      if (left.next >= 0) symbols[left.next].prev = top.pos;
      // Only the pairs on either side of the merged symbol have changed, so only they are queued
      // again.
      if (left.prev >= 0) consider(left.prev);
      consider(top.pos);
    }
    for (const Symbol& s : symbols) {
      // Merges keep the left symbol's place, so the survivors are already in text order.
      if (s.len != 0) out.push_back({s.id, s.start, s.start + s.len});
    }
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    return vocab.find(t);
  }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab.token(id); }
  std::size_t size() const override { return vocab.size(); }
};

std::unique_ptr<Model> read_wordpiece(const Node& n) {
  auto m = std::make_unique<WordPiece>();
  m->vocab.read(n.at("vocab"));
  m->unk_token = n.str_or("unk_token", "[UNK]");
  m->prefix = n.str_or("continuing_subword_prefix", "##");
  // The file's value is compared as 64 bits, so a huge one is cut to the limit rather than
  // wrapped.
  m->max_chars = std::min<std::uint64_t>(n.uint_or("max_input_chars_per_word", 100),
                                         WordPiece::kMaxCharsLimit);
  auto unk = m->vocab.find(m->unk_token);
  // `tokenize` needs an id for words it cannot split, so the unknown token is required here,
  // whereas BPE can do without one.
  if (!unk) n.fail("unk_token `" + m->unk_token + "` is not in the vocabulary");
  m->unk_id = *unk;
  m->index();
  return m;
}

std::unique_ptr<Model> read_bpe(const Node& n) {
  auto m = std::make_unique<Bpe>();
  m->vocab.read(n.at("vocab"));
  if (n.has("unk_token")) {
    const std::string unk = n.str("unk_token");
    m->unk_id = m->vocab.find(unk);
    if (!m->unk_id) n.fail("unk_token `" + unk + "` is not in the vocabulary");
  }
  m->prefix = n.str_or("continuing_subword_prefix", "");
  m->suffix = n.str_or("end_of_word_suffix", "");
  m->fuse_unk = n.flag_or("fuse_unk", false);
  m->byte_fallback = n.flag_or("byte_fallback", false);
  m->ignore_merges = n.flag_or("ignore_merges", false);
  const std::vector<Node> merges = n.at("merges").items();
  m->merges.reserve(merges.size());
  std::uint32_t rank = 0;
  for (const Node& merge : merges) {
    std::string left, right;
    const auto& v = merge.value();
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      const auto space = s.find(' ');
      // Exactly one space is accepted, since a second would make the split ambiguous; tokens that
      // contain spaces can be given in the array form.
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
        merge.fail("expected two tokens separated by one space");
      }
      left = s.substr(0, space);
      right = s.substr(space + 1);
    } else if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
      left = v[0].get<std::string>();
      right = v[1].get<std::string>();
    } else {
      merge.fail("expected a pair of tokens");
    }
    const auto a = m->vocab.find(left), b = m->vocab.find(right);
    // The right token loses its continuation prefix when joined: with "##", the pair "un" and
    // "##able" must have "unable" in the vocabulary. The pair itself is looked up with the prefix
    // in place.
    const std::string joined = left + (m->prefix.empty() || right.rfind(m->prefix, 0) != 0
                                           ? right
                                           : right.substr(m->prefix.size()));
    const auto merged = m->vocab.find(joined);
    if (!a || !b || !merged)
      merge.fail("a token of the merge `" + left + " " + right + "` is not in the vocabulary");
    // Rank is the position in the list, so earlier merges win. If the third merge joins ids 5 and
    // 7 into 9, key 5 << 32 | 7 holds 2 << 32 | 9. A pair listed twice keeps its last entry.
    m->merges[static_cast<std::uint64_t>(*a) << 32 | *b] =
        static_cast<std::uint64_t>(rank) << 32 | *merged;
    ++rank;
  }
  return m;
}

}  // namespace

std::unique_ptr<Model> read_model(const Node& n) {
  std::string type = n.str_or("type", "");
  // Without a type, the model is told by its fields, "merges" being tried first; if neither field
  // is there, the type stays empty and is refused below.
  if (type.empty())
    type = n.has("merges") ? "BPE" : n.has("max_input_chars_per_word") ? "WordPiece" : "";
  if (type == "WordPiece") return read_wordpiece(n);
  if (type == "BPE") return read_bpe(n);
  n.fail("unsupported model `" + type + "`");
}

}  // namespace vornex::tokenizer
