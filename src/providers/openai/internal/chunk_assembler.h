// Streamed chat-completions payloads onto stream chunks: one item per payload that carries
// something, tool-call fragments joined into whole calls, and an abnormal end told apart from
// a finished answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/error.h"
#include "llm/response.h"
#include "providers/openai/response_map.h"

namespace vornex::providers::openai {

using ChunkItem = std::expected<llm::StreamChunk, llm::VornexError>;

/// Turns the data-line payloads of one streamed answer into items. Content, reasoning and citations
/// pass on as they arrive; tool-call fragments are gathered by their index and handed out whole
/// with the chunk that carries the finish reason (or, when the server gave none, once "[DONE]"
/// arrives). The chunk with the finish reason waits for the token counts the server sends after
/// it (a chunk with no choices) and carries them, so the last chunk has both. "[DONE]" itself
/// yields nothing. A payload that is not a chunk yields an error item and the stream goes on.
class ChunkAssembler {
 public:
  explicit ChunkAssembler(ReplyMapping mapping = ReplyMapping::Compat) : mapping_(mapping) {}

  /// Takes the payload of one data line; its items, if any, wait in `next_item`.
  void on_data(std::string_view data);

  /// The body has ended: the held finish chunk, the joined tool calls no finish reason carried,
  /// or the error of a body that stopped before the answer was finished, become ready.
  void on_end();

  /// The body broke off with `error`: the held finish chunk, then the error item, become ready.
  void on_failure(llm::VornexError error) {
    release_held();
    push(std::unexpected(std::move(error)));
  }

  /// The next item ready to hand out, in order.
  std::optional<ChunkItem> next_item();

  /// Chunks handed out so far.
  std::size_t chunk_count() const { return chunks_; }

  /// The tool calls being joined outgrew their limit: the error item is the last item, and
  /// further payloads are ignored (the caller stops reading the body).
  bool stopped() const { return stopped_; }

  /// The most bytes the tool calls being joined may hold (ids, names and arguments, and a
  /// little for each call): as much as one line may carry.
  static constexpr std::size_t kMaxJoinedBytes = std::size_t{16} << 20;

 private:
  struct PendingCall {
    std::optional<std::uint32_t> index;
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::vector<llm::ToolCall> take_calls();
  /// Counts `n` more joined bytes; false (and the stream stopped with its error) past the limit.
  bool account(std::size_t n);
  void push(ChunkItem item) { ready_.push_back(std::move(item)); }
  /// Hands out the held finish chunk, with the counts seen so far.
  void release_held();

  ReplyMapping mapping_;
  std::vector<PendingCall> pending_;
  // The last call in `pending_` with a given index, and with a given id, so that a fragment
  // finds its call at once however many calls are open.
  std::unordered_map<std::uint32_t, std::size_t> by_index_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::deque<ChunkItem> ready_;
  std::optional<llm::StreamChunk> held_;  // the finish chunk, waiting for the counts
  std::optional<llm::TokenUsage> usage_;  // the latest counts the server sent
  std::size_t chunks_ = 0;
  bool done_ = false;            // "[DONE]" arrived
  bool finished_ = false;        // a finish reason arrived
  bool usage_reported_ = false;  // a handed-out chunk carried the counts
  bool stopped_ = false;
  std::size_t joined_bytes_ = 0;  // held by `pending_`
};

}  // namespace vornex::providers::openai
