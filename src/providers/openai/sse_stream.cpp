// Pulling body pieces only when no buffered line yields an item.
#include "providers/openai/internal/sse_stream.h"

namespace vornex::providers::openai {

namespace {

llm::VornexError stream_error(std::string text) {
  return llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, std::move(text)};
}

}  // namespace

rt::awaitable<std::optional<llm::StreamItem>> OaiSseStream::next() {
  while (true) {
    if (auto item = assembler_.next_item()) co_return std::move(*item);
    if (closed_) break;
    auto payload = parser_.next();
    if (!payload) {
      closed_ = true;
      assembler_.on_failure(stream_error(std::move(payload.error())));
      continue;
    }
    if (*payload) {
      assembler_.on_data(**payload);
      if (assembler_.stopped()) {
        closed_ = true;
        body_ = http::HttpBodyStream();  // drops the connection: nothing more is read
      }
      continue;
    }
    if (body_ended_) {
      closed_ = true;
      assembler_.on_end();
      continue;
    }
    auto piece = co_await body_.next();
    if (!piece) {
      body_ended_ = true;
    } else if (!*piece) {
      closed_ = true;  // the body stream ends after its error item
      assembler_.on_failure(stream_error(piece->error().message));
    } else {
      const auto& bytes = **piece;
      parser_.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  co_return std::nullopt;
}

}  // namespace vornex::providers::openai
