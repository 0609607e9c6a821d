// The chunk stream of a streamed chat-completions answer: the response body read line by line,
// each data line's payload turned into items, lazily as the consumer asks.
#pragma once

#include "http/client.h"
#include "llm/model.h"
#include "providers/common/sse.h"
#include "providers/openai/internal/chunk_assembler.h"

namespace vornex::providers::openai {

/// Owns the response body; dropping the stream closes the connection. A failure while reading
/// the body is one error item, after which the stream ends; so does an event stream the server
/// broke off before the answer was finished.
class OaiSseStream final : public llm::ChunkStream {
 public:
  OaiSseStream(http::HttpBodyStream body, ReplyMapping mapping)
      : body_(std::move(body)), assembler_(mapping) {}

  rt::awaitable<std::optional<llm::StreamItem>> next() override;

  std::size_t chunk_count() const { return assembler_.chunk_count(); }

 private:
  http::HttpBodyStream body_;
  SseDataLines parser_;
  ChunkAssembler assembler_;
  bool body_ended_ = false;
  bool closed_ = false;
};

}  // namespace vornex::providers::openai
