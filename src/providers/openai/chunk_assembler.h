// Streamed chat-completions events onto stream chunks: one item per event that carries
// something, tool-call fragments joined into whole calls, and an abnormal end told apart from
// a finished answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.h"
#include "llm/response.h"

namespace vornex::providers::openai {

using ChunkItem = std::expected<llm::StreamChunk, llm::VornexError>;

/// Turns the events of one streamed answer into items. Content, reasoning and citations pass
/// on as they arrive; tool-call fragments are gathered by their index and handed out whole with
/// the chunk that carries the finish reason (or, when the server gave none, once "[DONE]"
/// arrives). "[DONE]" itself yields nothing: the last chunk carries the server's finish reason.
/// A payload that is not a chunk yields an error item and the stream goes on.
class ChunkAssembler {
 public:
  /// The item of one event (`event` is the SSE event name, `data` its payload), if any.
  std::optional<ChunkItem> on_event(std::string_view event, std::string_view data);

  /// The item that closes the stream once the body has ended: the joined tool calls no finish
  /// reason carried, or the error of a body that stopped before the answer was finished.
  std::optional<ChunkItem> on_end();

  /// Chunks handed out so far.
  std::size_t chunk_count() const { return chunks_; }

 private:
  struct PendingCall {
    std::optional<std::uint32_t> index;
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::vector<llm::ToolCall> take_calls();

  std::vector<PendingCall> pending_;
  std::size_t chunks_ = 0;
  bool done_ = false;      // "[DONE]" arrived
  bool finished_ = false;  // a finish reason arrived
};

}  // namespace vornex::providers::openai
