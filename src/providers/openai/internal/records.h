// The OpenAI-format reply records: chat completions, streamed chunks and embeddings, read
// strictly (exact keys, unknown keys skipped, duplicates and wrong types refused).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::providers::openai {

// ---- chat completions ---------------------------------------------------------------

struct OaiFunction {
  std::string name;
  std::string arguments;  // the JSON text of the arguments, parsed by the mapping
};

struct OaiToolCall {
  std::string id;
  OaiFunction function;
};

struct OaiMessage {
  // Optional because a message that only calls tools may carry null here; no content and an empty
  // text remain two different results.
  std::optional<std::string> content;
  std::vector<OaiToolCall> tool_calls;
  // Servers use one of two keys for the reasoning text. Each has its own member, so the record
  // shows which one arrived and the choice is left to the mapping.
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;
  // Kept as raw JSON values, so the form of a citation, whether a plain string or an object, does
  // not decide if the message can be read.
  std::vector<json::Value> citations;
};

struct OaiChoice {
  OaiMessage message;
  std::optional<std::string> finish_reason;
};

struct OaiCompletionTokensDetails {
  // Counts as 0 when the details object is there but lacks this key, as its schema declares it
  // defaulted.
  std::uint32_t reasoning_tokens = 0;
};

struct OaiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  // Read from the reply, not computed: for 12 prompt and 30 completion tokens the record holds
  // whatever total the server wrote, and nothing here checks that it is 42.
  std::uint32_t total_tokens = 0;
  // Empty means the server gave no breakdown, which differs from a breakdown reporting 0 reasoning
  // tokens.
  std::optional<OaiCompletionTokensDetails> completion_tokens_details;
};

struct OaiResponse {
  std::vector<OaiChoice> choices;
  std::string model;
  // Typed here, unlike the raw usage of a streamed chunk, so counts of a wrong type fail the whole
  // reply.
  std::optional<OaiUsage> usage;
};

// ---- streamed chunks ----------------------------------------------------------------

struct OaiStreamFunction {
  // Typically sent only with the first fragment of a call; later fragments carry just more
  // argument text, hence the optional.
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // one piece of the arguments' JSON text
};

struct OaiStreamToolCall {
  // Tells which call a fragment belongs to when several are streamed at once. Two fragments with
  // index 0 and arguments {"city": and "Rome"} join into {"city":"Rome"}; neither piece is valid
  // JSON alone, so parsing must wait for the whole.
  std::optional<std::uint32_t> index;
  // A second way to match a fragment to its call: the assembler keeps a map by id beside the one
  // by index.
  std::optional<std::string> id;
  std::optional<OaiStreamFunction> function;
};

struct OaiStreamDelta {
  std::optional<std::string> content;
  std::vector<OaiStreamToolCall> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;
  std::vector<json::Value> citations;
};

struct OaiStreamChoice {
  OaiStreamDelta delta;
  // Empty while the answer is still running. Its arrival is what lets the assembler hand out the
  // joined tool calls.
  std::optional<std::string> finish_reason;
};

struct OaiStreamChunk {
  // May be an empty array: the chunk that brings the token counts after the finish reason has no
  // choices, so code must not assume a first element.
  std::vector<OaiStreamChoice> choices;
  // Optional here though the buffered reply has a plain string, so a chunk need not name the
  // model.
  std::optional<std::string> model;
  // Sent by servers that count a stream unasked, mostly on the last chunk; null or absent on the
  // others. Read on its own, so that counts a server writes oddly never cost the chunk itself.
  std::optional<json::Value> usage;
};

// ---- embeddings ---------------------------------------------------------------------

struct OaiEmbeddingData {
  std::vector<float> embedding;
  // Position of the input this vector belongs to. If entries arrive with index 1 and then 0, the
  // first belongs to the second text, so array order must not be used in its place.
  std::uint64_t index = 0;
};

struct OaiEmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct OaiEmbeddingResponse {
  std::vector<OaiEmbeddingData> data;
  std::string model;
  // Optional, so a reply that gives vectors but no counts can still be represented.
  std::optional<OaiEmbeddingUsage> usage;
};

/// Reads a chat-completions reply; a failure is the serialisation error "{message} at line {l}
/// column {c}".
std::expected<OaiResponse, llm::VornexError> decode_chat_response(std::string_view body);

/// Reads one streamed chunk; a failure gives the reader's text with its position.
std::expected<OaiStreamChunk, std::string> decode_stream_chunk(std::string_view payload);

/// Reads an embeddings reply; failures as for decode_chat_response.
std::expected<OaiEmbeddingResponse, llm::VornexError> decode_embedding_response(
    std::string_view body);

/// Reads a tool call from an already parsed value (the rez provider's chat records).
std::expected<OaiToolCall, llm::VornexError> tool_call_from_value(const json::Value& value);

// ---- declarations for the reader ------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<OaiFunction>) {
  using T = OaiFunction;
  // The quoted name is the JSON key and the pointer is the member it fills: renaming a member is
  // harmless to the format, while changing the string changes what is read. The overload sits in
  // the record's namespace, where argument-dependent lookup finds it through the tag's template
  // argument.
  return serde::record<T>("OaiFunction", serde::field("name", &T::name),
                          serde::field("arguments", &T::arguments));
}
constexpr auto serde_schema(serde::tag_t<OaiToolCall>) {
  using T = OaiToolCall;
  return serde::record<T>("OaiToolCall", serde::field("id", &T::id),
                          serde::field("function", &T::function));
}
constexpr auto serde_schema(serde::tag_t<OaiMessage>) {
  using T = OaiMessage;
  // The keys marked defaulted are extras that many servers leave out; without them the vectors
  // stay empty and the optionals unset.
  return serde::record<T>("OaiMessage", serde::field("content", &T::content),
                          serde::field("tool_calls", &T::tool_calls).defaulted(),
                          serde::field("reasoning", &T::reasoning).defaulted(),
                          serde::field("reasoning_content", &T::reasoning_content).defaulted(),
                          serde::field("citations", &T::citations).defaulted());
}
constexpr auto serde_schema(serde::tag_t<OaiChoice>) {
  using T = OaiChoice;
  return serde::record<T>("OaiChoice", serde::field("message", &T::message),
                          serde::field("finish_reason", &T::finish_reason));
}
constexpr auto serde_schema(serde::tag_t<OaiCompletionTokensDetails>) {
  using T = OaiCompletionTokensDetails;
  return serde::record<T>("OaiCompletionTokensDetails",
                          serde::field("reasoning_tokens", &T::reasoning_tokens).defaulted());
}
constexpr auto serde_schema(serde::tag_t<OaiUsage>) {
  using T = OaiUsage;
  // The three counts are declared without a default and only the breakdown has one, so a server
  // that reports just the basic counts still fits.
  return serde::record<T>(
      "OaiUsage", serde::field("prompt_tokens", &T::prompt_tokens),
      serde::field("completion_tokens", &T::completion_tokens),
      serde::field("total_tokens", &T::total_tokens),
      serde::field("completion_tokens_details", &T::completion_tokens_details).defaulted());
}
constexpr auto serde_schema(serde::tag_t<OaiResponse>) {
  using T = OaiResponse;
  return serde::record<T>("OaiResponse", serde::field("choices", &T::choices),
                          serde::field("model", &T::model), serde::field("usage", &T::usage));
}

constexpr auto serde_schema(serde::tag_t<OaiStreamFunction>) {
  using T = OaiStreamFunction;
  return serde::record<T>("OaiStreamFunction", serde::field("name", &T::name),
                          serde::field("arguments", &T::arguments));
}
constexpr auto serde_schema(serde::tag_t<OaiStreamToolCall>) {
  using T = OaiStreamToolCall;
  return serde::record<T>("OaiStreamToolCall", serde::field("index", &T::index),
                          serde::field("id", &T::id), serde::field("function", &T::function));
}
constexpr auto serde_schema(serde::tag_t<OaiStreamDelta>) {
  using T = OaiStreamDelta;
  // Must stay in step with the schema of OaiMessage: a delta has the same keys, differing only in
  // that its tool calls are fragments.
  return serde::record<T>("OaiStreamDelta", serde::field("content", &T::content),
                          serde::field("tool_calls", &T::tool_calls).defaulted(),
                          serde::field("reasoning", &T::reasoning).defaulted(),
                          serde::field("reasoning_content", &T::reasoning_content).defaulted(),
                          serde::field("citations", &T::citations).defaulted());
}
constexpr auto serde_schema(serde::tag_t<OaiStreamChoice>) {
  using T = OaiStreamChoice;
  return serde::record<T>("OaiStreamChoice", serde::field("delta", &T::delta),
                          serde::field("finish_reason", &T::finish_reason));
}
constexpr auto serde_schema(serde::tag_t<OaiStreamChunk>) {
  using T = OaiStreamChunk;
  // Usage is bound to a raw JSON value, so this schema puts no demand on its inner keys; reading
  // the counts is a separate, later step.
  return serde::record<T>("OaiStreamChunk", serde::field("choices", &T::choices),
                          serde::field("model", &T::model), serde::field("usage", &T::usage));
}

constexpr auto serde_schema(serde::tag_t<OaiEmbeddingData>) {
  using T = OaiEmbeddingData;
  // Neither key is defaulted. The member's initial 0 is thus no substitute for an index the
  // service left out, which would otherwise pass for the first input's position.
  return serde::record<T>("OaiEmbeddingData", serde::field("embedding", &T::embedding),
                          serde::field("index", &T::index));
}
constexpr auto serde_schema(serde::tag_t<OaiEmbeddingUsage>) {
  using T = OaiEmbeddingUsage;
  return serde::record<T>("OaiEmbeddingUsage", serde::field("prompt_tokens", &T::prompt_tokens),
                          serde::field("total_tokens", &T::total_tokens));
}
constexpr auto serde_schema(serde::tag_t<OaiEmbeddingResponse>) {
  using T = OaiEmbeddingResponse;
  return serde::record<T>("OaiEmbeddingResponse", serde::field("data", &T::data),
                          serde::field("model", &T::model), serde::field("usage", &T::usage));
}

}  // namespace vornex::providers::openai
