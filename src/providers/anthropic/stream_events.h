// The records of the Anthropic event stream: one StreamEvent per server-sent event's data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "providers/anthropic/response.h"
#include "serde/schema.h"

namespace vornex::providers {

namespace block_start {
// Declares the typed form of each event in the Messages stream and the schemas that read it from
// JSON. A StreamEvent is chosen by its outer "type"; the block start and delta events hold a
// second variant chosen by an inner "type" of their own. In a stream, message_start comes first,
// then each content block is opened, extended by deltas and closed under one index, and
// message_delta and message_stop end it. The records hold no logic, so joining fragments is left
// to whoever consumes the events.
struct Text {
  std::string text;
};
/// The block's "input" is not read: the arguments arrive as input_json_delta fragments.
struct ToolUse {
  // Sent only when the block opens; the argument fragments carry just the block index, so a
  // consumer has to remember the id and name.
  std::string id;
  std::string name;
};
struct Thinking {
  std::string thinking;
};
// Has no matching delta type below: what the block holds arrives with its start.
struct RedactedThinking {
  std::string data;
};
}  // namespace block_start

/// The block that a content_block_start opens.
using ContentBlockStartPayload = std::variant<block_start::Text, block_start::ToolUse,
                                              block_start::Thinking, block_start::RedactedThinking>;

namespace block_delta {
struct TextDelta {
  std::string text;
};
// A fragment may break anywhere, for example {"a": followed by 1}, so it is parsable only after
// all pieces of the block are joined in order.
struct InputJsonDelta {
  std::string partial_json;
};
struct ThinkingDelta {
  std::string thinking;
};
// Belongs to a thinking block and arrives apart from its text, as a delta of its own.
struct SignatureDelta {
  std::string signature;
};
}  // namespace block_delta

/// The increment that a content_block_delta carries.
using ContentBlockDeltaPayload =
    std::variant<block_delta::TextDelta, block_delta::InputJsonDelta, block_delta::ThinkingDelta,
                 block_delta::SignatureDelta>;

// Reuses the usage record of the non-streaming answer; this is where the input token count comes
// from, since the closing usage has none.
struct MessageStartPayload {
  std::optional<std::string> model;
  std::optional<AnthropicUsage> usage;
};
struct MessageDeltaPayload {
  // Optional, so a message_delta may come without a reason.
  std::optional<std::string> stop_reason;
};
// Separate from AnthropicUsage because it carries the output count alone.
struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
};
struct StreamErrorPayload {
  std::string message;
};

namespace stream_event {
struct MessageStart {
  MessageStartPayload message;
};
struct ContentBlockStart {
  // Position of the block in the answer's content. Deltas and the stop event repeat it, which is
  // how they are matched to their block.
  std::uint64_t index = 0;
  ContentBlockStartPayload content_block;
};
struct ContentBlockDelta {
  std::uint64_t index = 0;
  ContentBlockDeltaPayload delta;
};
struct ContentBlockStop {
  std::uint64_t index = 0;
};
// Changes to the message as a whole, not to a block, hence no index. The usage sits beside the
// delta in the JSON, not inside it.
struct MessageDelta {
  MessageDeltaPayload delta;
  std::optional<MessageDeltaUsage> usage;
};
// Carries nothing but its tag, as does Ping; both are registered below with serde::unit instead of
// a record schema.
struct MessageStop {};
struct Ping {};
// An error reported inside the stream, after the HTTP status has already been received, so a
// status check alone does not reveal it.
struct Error {
  StreamErrorPayload error;
};
}  // namespace stream_event

/// The data of one event of the stream, tagged by "type".
using StreamEvent = std::variant<stream_event::MessageStart, stream_event::ContentBlockStart,
                                 stream_event::ContentBlockDelta, stream_event::ContentBlockStop,
                                 stream_event::MessageDelta, stream_event::MessageStop,
                                 stream_event::Ping, stream_event::Error>;

// ---- JSON forms -----------------------------------------------------------------------

namespace block_start {
// The schemas for these types sit in the same nested namespace as the types, where
// argument-dependent lookup finds them. The namespace also keeps this Text apart from
// content_block::Text.
constexpr auto serde_schema(serde::tag_t<Text>) {
  return serde::record<Text>("Text", serde::field("text", &Text::text));
}
constexpr auto serde_schema(serde::tag_t<ToolUse>) {
  return serde::record<ToolUse>("ToolUse", serde::field("id", &ToolUse::id),
                                serde::field("name", &ToolUse::name));
}
constexpr auto serde_schema(serde::tag_t<Thinking>) {
  // Defaulted, so a start without the field reads as empty text; the thinking itself comes in
  // later deltas.
  return serde::record<Thinking>("Thinking",
                                 serde::field("thinking", &Thinking::thinking).defaulted());
}
constexpr auto serde_schema(serde::tag_t<RedactedThinking>) {
  return serde::record<RedactedThinking>("RedactedThinking",
                                         serde::field("data", &RedactedThinking::data).defaulted());
}
// The alias is declared in the outer namespace, but it names a std::variant, so lookup goes by the
// namespaces of its alternatives. That is why this schema has to stay in block_start.
constexpr auto serde_schema(serde::tag_t<ContentBlockStartPayload>) {
  return serde::internally_tagged<ContentBlockStartPayload>(
      "ContentBlockStartPayload", "type", serde::Rename::SnakeCase, serde::alt<Text>("Text"),
      serde::alt<ToolUse>("ToolUse"), serde::alt<Thinking>("Thinking"),
      serde::alt<RedactedThinking>("RedactedThinking"));
}
}  // namespace block_start

namespace block_delta {
constexpr auto serde_schema(serde::tag_t<TextDelta>) {
  return serde::record<TextDelta>("TextDelta", serde::field("text", &TextDelta::text));
}
constexpr auto serde_schema(serde::tag_t<InputJsonDelta>) {
  return serde::record<InputJsonDelta>("InputJsonDelta",
                                       serde::field("partial_json", &InputJsonDelta::partial_json));
}
constexpr auto serde_schema(serde::tag_t<ThinkingDelta>) {
  return serde::record<ThinkingDelta>("ThinkingDelta",
                                      serde::field("thinking", &ThinkingDelta::thinking));
}
constexpr auto serde_schema(serde::tag_t<SignatureDelta>) {
  return serde::record<SignatureDelta>("SignatureDelta",
                                       serde::field("signature", &SignatureDelta::signature));
}
// SnakeCase turns the names given here into the tags on the wire: "InputJsonDelta" matches
// "input_json_delta". Changing such a string changes what is accepted, while renaming the C++ type
// does not.
constexpr auto serde_schema(serde::tag_t<ContentBlockDeltaPayload>) {
  return serde::internally_tagged<ContentBlockDeltaPayload>(
      "ContentBlockDeltaPayload", "type", serde::Rename::SnakeCase,
      serde::alt<TextDelta>("TextDelta"), serde::alt<InputJsonDelta>("InputJsonDelta"),
      serde::alt<ThinkingDelta>("ThinkingDelta"), serde::alt<SignatureDelta>("SignatureDelta"));
}
}  // namespace block_delta

constexpr auto serde_schema(serde::tag_t<MessageStartPayload>) {
  using T = MessageStartPayload;
  return serde::record<T>("MessageStartPayload", serde::field("model", &T::model),
                          serde::field("usage", &T::usage));
}
constexpr auto serde_schema(serde::tag_t<MessageDeltaPayload>) {
  using T = MessageDeltaPayload;
  return serde::record<T>("MessageDeltaPayload", serde::field("stop_reason", &T::stop_reason));
}
constexpr auto serde_schema(serde::tag_t<MessageDeltaUsage>) {
  using T = MessageDeltaUsage;
  return serde::record<T>("MessageDeltaUsage", serde::field("output_tokens", &T::output_tokens));
}
constexpr auto serde_schema(serde::tag_t<StreamErrorPayload>) {
  using T = StreamErrorPayload;
  return serde::record<T>("StreamErrorPayload", serde::field("message", &T::message));
}

namespace stream_event {
constexpr auto serde_schema(serde::tag_t<MessageStart>) {
  return serde::record<MessageStart>("MessageStart",
                                     serde::field("message", &MessageStart::message));
}
constexpr auto serde_schema(serde::tag_t<ContentBlockStart>) {
  using T = ContentBlockStart;
  return serde::record<T>("ContentBlockStart", serde::field("index", &T::index),
                          serde::field("content_block", &T::content_block));
}
constexpr auto serde_schema(serde::tag_t<ContentBlockDelta>) {
  using T = ContentBlockDelta;
  return serde::record<T>("ContentBlockDelta", serde::field("index", &T::index),
                          serde::field("delta", &T::delta));
}
constexpr auto serde_schema(serde::tag_t<ContentBlockStop>) {
  using T = ContentBlockStop;
  return serde::record<T>("ContentBlockStop", serde::field("index", &T::index));
}
constexpr auto serde_schema(serde::tag_t<MessageDelta>) {
  using T = MessageDelta;
  return serde::record<T>("MessageDelta", serde::field("delta", &T::delta),
                          serde::field("usage", &T::usage));
}
constexpr auto serde_schema(serde::tag_t<Error>) {
  return serde::record<Error>("Error", serde::field("error", &Error::error));
}
// A new event type needs an entry both in the StreamEvent variant and here. As an example,
// {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}} selects
// ContentBlockDelta by the outer tag, sets index to 1, and then selects TextDelta with "Hi" by the
// inner tag.
constexpr auto serde_schema(serde::tag_t<StreamEvent>) {
  return serde::internally_tagged<StreamEvent>(
      "StreamEvent", "type", serde::Rename::SnakeCase, serde::alt<MessageStart>("MessageStart"),
      serde::alt<ContentBlockStart>("ContentBlockStart"),
      serde::alt<ContentBlockDelta>("ContentBlockDelta"),
      serde::alt<ContentBlockStop>("ContentBlockStop"), serde::alt<MessageDelta>("MessageDelta"),
      serde::unit<MessageStop>("MessageStop"), serde::unit<Ping>("Ping"),
      serde::alt<Error>("Error"));
}
}  // namespace stream_event

}  // namespace vornex::providers
