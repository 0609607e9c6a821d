#include "tokenizer/matcher.h"

#include <algorithm>

namespace vornex::tokenizer {

LongestMatcher::LongestMatcher(const std::vector<std::string>& strings) {
  // The trie of the reversed strings, each node's edges in a sorted list of its own while it grows.
  std::vector<std::vector<Edge>> out(1);
  nodes_.emplace_back();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::uint32_t node = 0;
    const std::string& s = strings[i];
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
      const auto byte = static_cast<unsigned char>(*it);
      std::vector<Edge>& edges = out[node];
      auto at = std::lower_bound(edges.begin(), edges.end(), byte,
                                 [](const Edge& e, unsigned char b) { return e.byte < b; });
      if (at != edges.end() && at->byte == byte) {
        node = at->to;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(nodes_.size());
      edges.insert(at, Edge{byte, next});
      Node n;
      n.depth = nodes_[node].depth + 1;
      nodes_.push_back(n);
      out.emplace_back();
      node = next;
    }
    if (node != 0 && nodes_[node].index == kNone)
      nodes_[node].index = static_cast<std::uint32_t>(i);
  }
  for (std::size_t id = 0; id < out.size(); ++id) {
    nodes_[id].edges_begin = static_cast<std::uint32_t>(edges_.size());
    edges_.insert(edges_.end(), out[id].begin(), out[id].end());
    nodes_[id].edges_end = static_cast<std::uint32_t>(edges_.size());
    std::vector<Edge>().swap(out[id]);
  }
  // Failure links breadth first: a node's link is the longest proper suffix of its path that is
  // also a path, and so shallower, and set before the node is reached.
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  for (std::uint32_t e = nodes_[0].edges_begin; e < nodes_[0].edges_end; ++e)
    queue.push_back(edges_[e].to);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t u = queue[head];
    Node& node = nodes_[u];
    node.longest = node.index != kNone ? u : nodes_[node.fail].longest;
    for (std::uint32_t e = node.edges_begin; e < node.edges_end; ++e) {
      const Edge edge = edges_[e];
      std::uint32_t f = node.fail;
      std::uint32_t link = 0;
      for (;;) {
        if (const std::uint32_t to = child(f, edge.byte)) {
          link = to;
          break;
        }
        if (f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[edge.to].fail = link;
      queue.push_back(edge.to);
    }
  }
}

std::uint32_t LongestMatcher::child(std::uint32_t node, unsigned char byte) const {
  const Node& n = nodes_[node];
  const Edge* first = edges_.data() + n.edges_begin;
  const Edge* last = edges_.data() + n.edges_end;
  const Edge* at = std::lower_bound(first, last, byte,
                                    [](const Edge& e, unsigned char b) { return e.byte < b; });
  return at != last && at->byte == byte ? at->to : 0;
}

std::uint32_t LongestMatcher::step(std::uint32_t node, unsigned char byte) const {
  for (;;) {
    if (const std::uint32_t to = child(node, byte)) return to;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

void LongestMatcher::starts(std::string_view text, std::vector<Start>& out) const {
  out.clear();
  if (empty()) return;
  // The state after the bytes from the end back to `i` is the longest suffix of them (a prefix
  // of the text from `i`, read backwards) that begins some string; its `longest` is the longest
  // string that is a suffix of it, that is, that begins at `i`.
  std::uint32_t state = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    state = step(state, static_cast<unsigned char>(text[i]));
    if (const std::uint32_t hit = nodes_[state].longest)
      out.push_back(Start{i, nodes_[hit].depth, nodes_[hit].index});
  }
  std::reverse(out.begin(), out.end());
}

}  // namespace vornex::tokenizer
