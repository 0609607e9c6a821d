// The chunk stream of an event-stream answer whose payloads a provider's stream state turns into
// items: the body is read lazily, as the consumer asks, through one of the shared event-stream
// readers.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "http/client.h"
#include "llm/model.h"
#include "providers/common/sse.h"

namespace vornex::providers {

inline llm::StreamItem stream_error_item(std::string text) {
  return std::unexpected(
      llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, std::move(text)});
}

inline std::string_view payload_of(const std::string& data_line) {
  return data_line;
}
inline std::string_view payload_of(const SseEvent& event) {
  return event.data;
}

/// `State` has `std::optional<llm::StreamItem> on_data(std::string_view)` for each payload and
/// `std::optional<llm::StreamItem> on_end()` for the end of the body. `Reader` frames the body:
/// `SseDataLines` (one payload per data line, the hosted chat formats) or `SseParser` (one
/// payload per whole event). A failure to read the body is one error item; the payloads already
/// received are still handed out after it, but an interrupted body owes no further error at its
/// end.
template <class State, class Reader = SseDataLines>
class EventChunkStream final : public llm::ChunkStream {
 public:
  explicit EventChunkStream(http::HttpBodyStream body) : body_(std::move(body)) {}

  rt::awaitable<std::optional<llm::StreamItem>> next() override {
    while (!finished_) {
      auto event = parser_.next();
      if (!event) {
        // A line or event beyond the reader's limit: the rest of the body cannot be framed.
        finished_ = true;
        co_return stream_error_item(std::move(event.error()));
      }
      if (*event) {
        // An empty payload (an event with no data line) carries nothing for these providers.
        const std::string_view data = payload_of(**event);
        if (data.empty()) continue;
        std::optional<llm::StreamItem> item = state_.on_data(data);
        if constexpr (requires { state_.stopped(); }) {
          // The state refuses to go on (it outgrew a limit): drop the connection.
          if (state_.stopped()) {
            finished_ = true;
            body_ = http::HttpBodyStream();
          }
        }
        if (item) co_return std::move(*item);
        continue;
      }
      if (body_ended_) {
        finished_ = true;
        if (broken_) co_return std::nullopt;
        if (auto item = state_.on_end()) co_return std::move(*item);
        co_return std::nullopt;
      }
      auto piece = co_await body_.next();
      if (!piece) {
        body_ended_ = true;
      } else if (!*piece) {
        broken_ = true;
        co_return stream_error_item((*piece).error().message);
      } else {
        const http::Bytes& bytes = **piece;
        parser_.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
    }
    co_return std::nullopt;
  }

 private:
  http::HttpBodyStream body_;
  Reader parser_;
  State state_;
  bool body_ended_ = false;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace vornex::providers
