// The chunk stream of an event-stream answer whose events a provider's stream state turns into
// items: the body is read lazily, as the consumer asks, through the shared event-stream reader.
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

/// `State` has `std::optional<llm::StreamItem> on_data(std::string_view)` for each event's data
/// and `std::optional<llm::StreamItem> on_end()` for the end of the body. A failure to read the
/// body is one error item; the events already received are still handed out after it, but an
/// interrupted body owes no further error at its end.
template <class State>
class EventChunkStream final : public llm::ChunkStream {
 public:
  explicit EventChunkStream(http::HttpBodyStream body) : body_(std::move(body)) {}

  rt::awaitable<std::optional<llm::StreamItem>> next() override {
    while (!finished_) {
      auto event = parser_.next();
      if (!event) {
        // An event beyond the reader's limit: the rest of the body cannot be framed.
        finished_ = true;
        co_return stream_error_item(std::move(event.error()));
      }
      if (*event) {
        // An event with no data line carries nothing for these providers.
        if ((*event)->data.empty()) continue;
        std::optional<llm::StreamItem> item = state_.on_data((*event)->data);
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
  SseParser parser_;
  State state_;
  bool body_ended_ = false;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace vornex::providers
