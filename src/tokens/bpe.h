// A byte-pair encoding: its rank table, its split pattern and its special tokens; counts and
// encodes text with every special token allowed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokens/splitter.h"

namespace vornex::tokens {

/// The mergeable tokens of an encoding by rank, over a rank file embedded in the program
/// ("VXBPE1\0\0", u32 rank count, u32 byte count, u32 offsets[count + 1], bytes). The file is
/// never copied; the table only adds an open-addressing index from token bytes to rank.
class RankTable {
 public:
  /// Indexes the rank file; stops the process when the file is malformed (it is built in).
  explicit RankTable(std::span<const unsigned char> file);

  /// The rank of exactly these bytes, or kNoRank.
  std::uint32_t rank(std::string_view bytes) const {
    if (bytes.size() == 2) return pair_rank(bytes[0], bytes[1]);
    if (bytes.size() == 1) return byte_ranks_[static_cast<unsigned char>(bytes[0])];
    return lookup(bytes);
  }
  /// The rank of a two-byte token, straight from a table: merges ask this most often.
  std::uint32_t pair_rank(char a, char b) const {
    return pair_ranks_[static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b)];
  }
  /// The bytes of a rank (empty for a rank without a token).
  std::string_view token(std::uint32_t rank) const {
    return {bytes_ + offsets_[rank], offsets_[rank + 1] - offsets_[rank]};
  }
  std::uint32_t size() const { return count_; }

  static constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

 private:
  const std::uint32_t* offsets_ = nullptr;
  const char* bytes_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t lookup(std::string_view bytes) const;

  std::vector<std::uint64_t> slots_;  // (hash tag << 32) | (rank + 1); 0 is empty
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> byte_ranks_;  // 256 entries
  std::vector<std::uint32_t> pair_ranks_;  // 65536 entries
};

struct SpecialToken {
  std::string text;
  std::uint32_t rank;
};

class BytePairEncoding {
 public:
  /// `ranks` must outlive the encoding. Every special token has the form "<|...|>".
  BytePairEncoding(std::string name, const RankTable& ranks, PatternSplitter splitter,
                   std::vector<SpecialToken> specials);

  const std::string& name() const { return name_; }
  const PatternSplitter& splitter() const { return splitter_; }

  /// The number of tokens of `text`, special tokens allowed (each counts as one).
  std::uint64_t count(std::string_view text) const;
  /// The tokens of `text`, special tokens allowed.
  std::vector<std::uint32_t> encode(std::string_view text) const;

 private:
  template <class Sink>
  void run(std::string_view text, Sink& sink) const;
  template <class Sink>
  void ordinary(std::string_view text, Sink& sink) const;

  std::string name_;
  const RankTable& ranks_;
  PatternSplitter splitter_;
  std::unordered_map<std::string_view, std::uint32_t> specials_;  // views into special_texts_
  std::vector<std::string> special_texts_;
};

}  // namespace vornex::tokens
