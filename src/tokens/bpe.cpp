// Rank lookup, the merge of one piece, and the walk over special tokens and split pieces.
#include "tokens/bpe.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace vornex::tokens {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vornex: RankTable: %s\n", what);
  std::abort();
}

std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

/// The last up to 8 bytes as one word, read with fixed-size loads (a memcpy of a variable
/// length would be a library call on the hottest path).
std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 4) return load32(p) | static_cast<std::uint64_t>(load32(p + n - 4)) << 32;
  if (n == 0) return 0;
  const auto b = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(n / 2) << 8 | b(n - 1) << 16;
}

std::uint64_t hash_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t kMul = 0x9FB21C651E98DF25ull;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
  while (n > 8) {
    h = (h ^ load64(p)) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  h = (h ^ tail_word(p, n)) * kMul;
  return h ^ (h >> 32);
}

/// Equality of two byte runs of the same length.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  while (n > 8) {
    if (load64(a) != load64(b)) return false;
    a += 8;
    b += 8;
    n -= 8;
  }
  if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

RankTable::RankTable(std::span<const unsigned char> file) {
  if (file.size() < 16 || std::memcmp(file.data(), "VXBPE1\0\0", 8) != 0) fail("bad header");
  std::uint32_t byte_count = 0;
  std::memcpy(&count_, file.data() + 8, 4);
  std::memcpy(&byte_count, file.data() + 12, 4);
  const std::size_t index_size = (static_cast<std::size_t>(count_) + 1) * 4;
  if (file.size() < 16 + index_size + byte_count) fail("truncated file");
  // The rank files are 16-byte aligned where they are embedded, so the offsets are read in place.
  offsets_ = reinterpret_cast<const std::uint32_t*>(file.data() + 16);
  bytes_ = reinterpret_cast<const char*>(file.data() + 16 + index_size);
  if (offsets_[0] != 0 || offsets_[count_] != byte_count) fail("inconsistent offsets");

  const std::size_t capacity = std::bit_ceil(static_cast<std::size_t>(count_) * 2 + 2);
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  byte_ranks_.assign(256, kNoRank);
  pair_ranks_.assign(65536, kNoRank);
  for (std::uint32_t r = 0; r < count_; ++r) {
    if (offsets_[r + 1] < offsets_[r]) fail("offsets out of order");
    const std::string_view t = token(r);
    if (t.empty()) continue;
    if (t.size() == 1) byte_ranks_[static_cast<unsigned char>(t[0])] = r;
    if (t.size() == 2) pair_ranks_[static_cast<unsigned char>(t[0]) << 8 | static_cast<unsigned char>(t[1])] = r;
    const std::uint64_t h = hash_bytes(t.data(), t.size());
    std::uint64_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (h >> 32 << 32) | (static_cast<std::uint64_t>(r) + 1);
  }
}

std::uint32_t RankTable::lookup(std::string_view bytes) const {
  const std::uint64_t h = hash_bytes(bytes.data(), bytes.size());
  const std::uint64_t tag = h >> 32;
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) return kNoRank;
    if ((slot >> 32) == tag) {
      const auto r = static_cast<std::uint32_t>(slot) - 1;
      if (offsets_[r + 1] - offsets_[r] == bytes.size() && same_bytes(bytes_ + offsets_[r], bytes.data(), bytes.size())) {
        return r;
      }
    }
  }
}

namespace {

// Pieces up to this length merge by scanning for the lowest pair; longer ones (whitespace
// runs, long words) through a heap, so a megabyte of spaces does not cost n squared.
constexpr std::size_t kLinearLimit = 64;

struct Scratch {
  std::vector<std::uint32_t> bounds;
  std::vector<std::uint32_t> pair_ranks;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> prev;
  std::vector<std::uint8_t> alive;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

/// Merges `piece` by ascending pair rank (the leftmost pair among equal ranks first) and leaves
/// the start of every final part, then piece.size(), in `bounds`.
void merge(const RankTable& ranks, std::string_view piece, Scratch& s) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  auto& bounds = s.bounds;
  bounds.resize(n + 1);
  for (std::uint32_t i = 0; i <= n; ++i) bounds[i] = i;
  if (n < 2) return;

  if (n <= kLinearLimit) {
    auto& r = s.pair_ranks;  // r[i]: rank of parts i and i + 1 together; the last has none
    r.resize(n);
    for (std::uint32_t i = 0; i + 1 < n; ++i) r[i] = ranks.pair_rank(piece[i], piece[i + 1]);
    r[n - 1] = RankTable::kNoRank;
    std::uint32_t parts = n;
    const auto pair_rank = [&](std::uint32_t i) {
      return i + 2 <= parts ? ranks.rank(piece.substr(bounds[i], bounds[i + 2] - bounds[i]))
                            : RankTable::kNoRank;
    };
    for (;;) {
      std::uint32_t best = RankTable::kNoRank, at = 0;
      for (std::uint32_t i = 0; i + 1 < parts; ++i) {
        if (r[i] < best) {
          best = r[i];
          at = i;
        }
      }
      if (best == RankTable::kNoRank) break;
      bounds.erase(bounds.begin() + at + 1);
      r.erase(r.begin() + at + 1);
      --parts;
      r[at] = pair_rank(at);
      if (at > 0) r[at - 1] = pair_rank(at - 1);
    }
    return;
  }

  // Parts as a linked list of their starts; heap entries (rank, start) with the end of the
  // pair they were made for are checked against the list when they come out, stale ones dropped.
  struct Entry {
    std::uint32_t rank, start, end;
    bool operator<(const Entry& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
  };
  auto& next = s.next;
  auto& prev = s.prev;
  auto& alive = s.alive;
  next.resize(n + 1);
  prev.resize(n + 1);
  alive.assign(n + 1, 1);
  for (std::uint32_t i = 0; i <= n; ++i) {
    next[i] = i < n ? i + 1 : n;
    prev[i] = i > 0 ? i - 1 : 0;
  }
  thread_local std::vector<Entry> heap;
  heap.clear();
  const auto push = [&](std::uint32_t start, std::uint32_t end) {
    const std::uint32_t r = ranks.rank(piece.substr(start, end - start));
    if (r == RankTable::kNoRank) return;
    heap.push_back({r, start, end});
    std::push_heap(heap.begin(), heap.end());
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t r = ranks.pair_rank(piece[i], piece[i + 1]);
    if (r != RankTable::kNoRank) heap.push_back({r, i, i + 2});
  }
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Entry e = heap.back();
    heap.pop_back();
    if (!alive[e.start]) continue;
    const std::uint32_t mid = next[e.start];
    if (mid >= n || next[mid] != e.end) continue;
    alive[mid] = 0;
    next[e.start] = e.end;
    if (e.end < n) prev[e.end] = e.start;
    if (e.end < n) push(e.start, next[e.end]);
    if (e.start > 0) push(prev[e.start], e.end);
  }
  bounds.clear();
  for (std::uint32_t i = 0; i < n; i = next[i]) bounds.push_back(i);
  bounds.push_back(n);
}

struct CountSink {
  std::uint64_t total = 0;
  void special(std::uint32_t) { ++total; }
  void token(std::uint32_t) { ++total; }
  void parts(const RankTable&, std::string_view, const std::vector<std::uint32_t>& bounds) {
    total += bounds.size() - 1;
  }
};

struct EncodeSink {
  std::vector<std::uint32_t> out;
  void special(std::uint32_t r) { out.push_back(r); }
  void token(std::uint32_t r) { out.push_back(r); }
  void parts(const RankTable& ranks, std::string_view piece, const std::vector<std::uint32_t>& bounds) {
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      out.push_back(ranks.rank(piece.substr(bounds[i], bounds[i + 1] - bounds[i])));
  }
};

}  // namespace

BytePairEncoding::BytePairEncoding(std::string name, const RankTable& ranks, PatternSplitter splitter,
                                   std::vector<SpecialToken> specials)
    : name_(std::move(name)), ranks_(ranks), splitter_(std::move(splitter)) {
  special_texts_.reserve(specials.size());
  for (auto& s : specials) {
    const std::string_view t = s.text;
    // The walk below finds special tokens by their "<|" and "|>" brackets.
    if (t.size() < 5 || !t.starts_with("<|") || t.find("|>") != t.size() - 2) {
      std::fprintf(stderr, "vornex: BytePairEncoding: special token %s is not of the form <|...|>\n",
                   s.text.c_str());
      std::abort();
    }
    special_texts_.push_back(std::move(s.text));
  }
  for (std::size_t i = 0; i < special_texts_.size(); ++i)
    specials_.emplace(special_texts_[i], specials[i].rank);
}

template <class Sink>
void BytePairEncoding::ordinary(std::string_view text, Sink& sink) const {
  if (text.empty()) return;
  Scratch& s = scratch();
  splitter_.split(text, [&](std::string_view piece) {
    if (const std::uint32_t r = ranks_.rank(piece); r != RankTable::kNoRank) {
      sink.token(r);
      return;
    }
    merge(ranks_, piece, s);
    sink.parts(ranks_, piece, s.bounds);
  });
}

template <class Sink>
void BytePairEncoding::run(std::string_view text, Sink& sink) const {
  std::string repaired;
  if (!base::utf8::valid(text)) {
    repaired = base::utf8::decode_lossy(text);
    text = repaired;
  }
  std::size_t done = 0, from = 0;
  while (!specials_.empty()) {
    const std::size_t open = text.find("<|", from);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("|>", open + 2);
    if (close == std::string_view::npos) break;  // no special token can start here or later
    const auto it = specials_.find(text.substr(open, close + 2 - open));
    if (it == specials_.end()) {
      from = open + 1;
      continue;
    }
    ordinary(text.substr(done, open - done), sink);
    sink.special(it->second);
    done = from = close + 2;
  }
  ordinary(text.substr(done), sink);
}

std::uint64_t BytePairEncoding::count(std::string_view text) const {
  CountSink sink;
  run(text, sink);
  return sink.total;
}

std::vector<std::uint32_t> BytePairEncoding::encode(std::string_view text) const {
  EncodeSink sink;
  run(text, sink);
  return std::move(sink.out);
}

}  // namespace vornex::tokens
