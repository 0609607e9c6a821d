// Finding a fixed set of strings in a text, longest first at every position, in time linear in
// the text whatever the number of strings (a tokenizer file may add tens of thousands of tokens).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::tokenizer {

/// An Aho-Corasick automaton over the strings reversed. Run over a text from its end, its state
/// after each byte names the longest string that begins at that byte.
class LongestMatcher {
 public:
  LongestMatcher() = default;
  /// `strings[i]` must not be empty; a string given twice keeps its first index.
  explicit LongestMatcher(const std::vector<std::string>& strings);

  bool empty() const { return nodes_.size() <= 1; }

  /// A position of the text where some string begins, with the longest of those that do.
  struct Start {
    std::size_t at;
    std::uint32_t length;
    std::uint32_t index;  // into the strings given to the constructor
  };
  /// Every position of `text` where a string begins, in ascending order.
  void starts(std::string_view text, std::vector<Start>& out) const;

 private:
  struct Node {
    std::uint32_t edges_begin = 0, edges_end = 0;  // into `edges_`, sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t longest = 0;  // the deepest node on the failure chain that ends a string; 0: none
    std::uint32_t depth = 0;
    std::uint32_t index = kNone;
  };
  struct Edge {
    unsigned char byte;
    std::uint32_t to;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;  // 0: none
  std::uint32_t step(std::uint32_t node, unsigned char byte) const;

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace vornex::tokenizer
