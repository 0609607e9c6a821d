// Applying Anthropic stream events to the stream's state.
#include "providers/anthropic/stream_state.h"

#include <algorithm>

#include "providers/anthropic/stream_events.h"
#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers {

namespace {

// Parses one event payload at a time and dispatches on its variant type, giving out text and
// reasoning at once while tool input is gathered by block index until its block stops. The bytes
// gathered are counted in joined_bytes_, which must move in step with open_tool_uses_ for the
// limit to hold. Usage and the finish flags carry over between events, so payloads must come in
// stream order, with on_end after the last.
constexpr std::string_view kLogTarget = "vornex::providers::anthropic";

llm::StreamItem stream_error(std::string text) {
  return std::unexpected(
      llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, std::move(text)});
}

llm::StreamItem text_chunk(std::string text) {
  llm::StreamChunk chunk;
  chunk.delta = std::move(text);
  return chunk;
}

llm::StreamItem reasoning_chunk(std::string text) {
  llm::StreamChunk chunk;
  chunk.reasoning_delta = std::move(text);
  return chunk;
}

llm::StreamItem finish_chunk(std::string reason, const std::optional<AnthropicUsage>& usage) {
  llm::StreamChunk chunk;
  chunk.finish_reason = std::move(reason);
  // Usage stays unset when no event reported any, so missing counts are not taken for zeros.
  if (usage) chunk.usage = token_usage_of(*usage);
  return chunk;
}

void warn_parse_failure(const std::string& error, std::string_view data) {
  VX_EVENT(Warn, kLogTarget, "failed to parse Anthropic SSE event",
           {{"error", error}, {"data", std::string(data)}});
}

/// What one open tool use costs beyond its texts, so that endless starts meet the limit too; it
/// also keeps the open list short (a few thousand), which each input fragment searches.
constexpr std::size_t kOpenToolUseBytes = 4096;

}  // namespace

std::optional<llm::StreamItem> AnthropicStreamState::on_data(std::string_view data) {
  // The gathered tool input is gone by now, so later events are ignored unread and the limit error
  // stays the last item.
  if (stopped_by_limit_) return std::nullopt;
  // Counts `n` more bytes held by the open tool uses; past the limit they are dropped and the
  // stream ends with the error.
  auto over_limit = [this](std::size_t n) {
    // Compared by subtraction so that a huge `n` cannot wrap a sum; joined_bytes_ never exceeds
    // the limit, so the difference cannot wrap either. With 16777000 of 16777216 bytes held, 216
    // more fit and 217 do not.
    if (n <= kMaxJoinedBytes - joined_bytes_) {
      joined_bytes_ += n;
      return false;
    }
    // List and count are reset together so that they still agree, and the flag keeps on_end from
    // reporting the dropped uses as unfinished.
    open_tool_uses_.clear();
    joined_bytes_ = 0;
    stopped_by_limit_ = true;
    return true;
  };
  auto limit_error = [] {
    return stream_error("streamed tool calls exceed the limit of " +
                        std::to_string(kMaxJoinedBytes) + " bytes");
  };
  auto read = serde::from_json_text<StreamEvent>(data);
  if (!read) {
    std::string message = read.error().text();
    warn_parse_failure(message, data);
    // No state has changed yet, so open tool uses and usage are as before when the next payload
    // comes.
    return stream_error("failed to parse SSE event: " + message);
  }
  // Tool uses are found by their block index, the most recent first.
  auto open_at = [this](std::uint64_t index) {
    // If an index is started twice without a stop between, fragments and the first stop go to the
    // later use; the earlier one is reached only after that.
    return std::find_if(open_tool_uses_.rbegin(), open_tool_uses_.rend(),
                        [index](const OpenToolUse& t) { return t.index == index; });
  };
  using namespace stream_event;
  // Events are visited by non-const reference, which lets the branches move strings out of the
  // parsed value.
  return std::visit(
      [&](auto& event) -> std::optional<llm::StreamItem> {
        using E = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<E, ContentBlockStart>) {
          return std::visit(
              [&](auto& block) -> std::optional<llm::StreamItem> {
                using B = std::decay_t<decltype(block)>;
                if constexpr (std::is_same_v<B, block_start::ToolUse>) {
                  // The sizes are read before the moves below empty the strings. A 30-byte id and
                  // a 10-byte name cost 4096 + 40 = 4136 bytes.
                  if (over_limit(kOpenToolUseBytes + block.id.size() + block.name.size()))
                    return limit_error();
                  open_tool_uses_.push_back(
                      {event.index, std::move(block.id), std::move(block.name), {}});
                } else if constexpr (std::is_same_v<B, block_start::Thinking>) {
                  if (!block.thinking.empty()) return reasoning_chunk(std::move(block.thinking));
                } else if constexpr (std::is_same_v<B, block_start::RedactedThinking>) {
                  return reasoning_chunk("[redacted]");
                }
                return std::nullopt;
              },
              event.content_block);
        } else if constexpr (std::is_same_v<E, ContentBlockDelta>) {
          return std::visit(
              [&](auto& delta) -> std::optional<llm::StreamItem> {
                using D = std::decay_t<decltype(delta)>;
                if constexpr (std::is_same_v<D, block_delta::TextDelta>) {
                  return text_chunk(std::move(delta.text));
                } else if constexpr (std::is_same_v<D, block_delta::ThinkingDelta>) {
                  return reasoning_chunk(std::move(delta.thinking));
                } else if constexpr (std::is_same_v<D, block_delta::InputJsonDelta>) {
                  // A fragment whose index has no open tool use is ignored and not counted.
                  if (auto open = open_at(event.index); open != open_tool_uses_.rend()) {
                    // Must come before the append: on overflow the list is cleared and `open` no
                    // longer points at anything.
                    if (over_limit(delta.partial_json.size())) return limit_error();
                    open->arguments += delta.partial_json;
                  }
                }
                return std::nullopt;
              },
              event.delta);
        } else if constexpr (std::is_same_v<E, ContentBlockStop>) {
          auto open = open_at(event.index);
          if (open == open_tool_uses_.rend()) return std::nullopt;
          OpenToolUse done = std::move(*open);
          // A reverse iterator's base() is one past its element, hence the extra step. For the
          // last of three uses, open.base() is end() while std::next(open).base() is the third use
          // itself.
          open_tool_uses_.erase(std::next(open).base());
          // Gives back what the start and the fragments were charged, so `done` must still hold
          // its strings here. The min keeps the unsigned count from wrapping.
          joined_bytes_ -= std::min(joined_bytes_, kOpenToolUseBytes + done.id.size() +
                                                       done.name.size() + done.arguments.size());
          // A tool without arguments streams no fragment; its input is the empty object.
          json::Value arguments = json::Value::object();
          if (!done.arguments.empty()) {
            auto parsed = serde::parse_json_text(done.arguments);
            if (!parsed) {
              // The use has already left the list, so on_end does not report it a second time.
              return stream_error("invalid input JSON for tool use " + done.id + ": " +
                                  parsed.error().text());
            }
            arguments = std::move(*parsed);
          }
          llm::StreamChunk chunk;
          chunk.tool_calls.push_back(
              {std::move(done.id), std::move(done.name), std::move(arguments)});
          return chunk;
        } else if constexpr (std::is_same_v<E, MessageDelta>) {
          // The output count here is the running total of the message.
          if (event.usage) {
            // Only the output count is replaced; the other counts keep what message_start gave, or
            // their defaults if it gave none.
            if (!usage_) usage_.emplace();
            usage_->output_tokens = event.usage->output_tokens;
          }
          if (!event.delta.stop_reason) return std::nullopt;
          finish_reported_ = true;
          return finish_chunk(std::move(*event.delta.stop_reason), usage_);
        } else if constexpr (std::is_same_v<E, MessageStop>) {
          // Set before the early return, since on_end needs it even when message_delta has already
          // reported the finish.
          stopped_ = true;
          // The service's own stop reason stands; only a message that gave none ends as end_turn.
          if (finish_reported_) return std::nullopt;
          finish_reported_ = true;
          return finish_chunk("end_turn", usage_);
        } else if constexpr (std::is_same_v<E, Error>) {
          return stream_error(std::move(event.error.message));
        } else if constexpr (std::is_same_v<E, MessageStart>) {
          if (event.message.usage) usage_ = event.message.usage;
          return std::nullopt;
        } else {
          return std::nullopt;  // ping
        }
      },
      *read);
}

std::optional<llm::StreamItem> AnthropicStreamState::on_end() {
  if (stopped_by_limit_) return std::nullopt;
  // Checked before stopped_, so a body cut off inside a tool use names the open ids rather than
  // the missing message_stop.
  if (!open_tool_uses_.empty()) {
    std::string ids;
    for (const auto& t : open_tool_uses_) ids += (ids.empty() ? "" : ", ") + t.id;
    open_tool_uses_.clear();
    return stream_error("stream ended with unfinished tool use " + ids);
  }
  if (!stopped_) {
    stopped_ = true;
    return stream_error("stream ended before message_stop");
  }
  return std::nullopt;
}

}  // namespace vornex::providers
