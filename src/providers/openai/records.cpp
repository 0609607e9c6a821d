// Reading the OpenAI-format reply records through the serialisation engine.
#include "providers/openai/internal/records.h"

#include "serde/serde.h"

namespace vornex::providers::openai {

// Turns OpenAI-format reply text, or an already parsed value, into typed records through the
// serialisation engine; a failed read comes back as an error value with the engine's text, wrapped
// as a serialization error except for stream chunks.
std::expected<OaiResponse, llm::VornexError> decode_chat_response(std::string_view body) {
  auto read = serde::from_json_text<OaiResponse>(body);
  if (!read) return std::unexpected(llm::VornexError::serialization(read.error().text()));
  return std::move(*read);
}

// The error stays a plain string here, so the caller decides which error kind it becomes.
std::expected<OaiStreamChunk, std::string> decode_stream_chunk(std::string_view payload) {
  auto read = serde::from_json_text<OaiStreamChunk>(payload);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<OaiEmbeddingResponse, llm::VornexError> decode_embedding_response(
    std::string_view body) {
  auto read = serde::from_json_text<OaiEmbeddingResponse>(body);
  if (!read) return std::unexpected(llm::VornexError::serialization(read.error().text()));
  return std::move(*read);
}

// Starts from a parsed value, so no JSON text has to be read again.
std::expected<OaiToolCall, llm::VornexError> tool_call_from_value(const json::Value& value) {
  auto read = serde::from_json_value<OaiToolCall>(value);
  if (!read) return std::unexpected(llm::VornexError::serialization(read.error().text()));
  return std::move(*read);
}

}  // namespace vornex::providers::openai
