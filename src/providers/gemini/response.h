// Reading Gemini answers and mapping them onto completion responses and stream chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/error.h"
#include "llm/model.h"
#include "llm/response.h"
#include "providers/gemini/records.h"

namespace vornex::providers {

/// Reads a whole answer body (bytes; a string that is not UTF-8 fails). A failure is the
/// "invalid response" completion error whose text is the serialisation error of the reader's
/// message.
std::expected<GeminiResponse, llm::VornexError> read_gemini_response(std::string_view body);

/// The completion response of an answer from its first candidate: answer text, reasoning with
/// its signature, tool calls, citations with the search queries, usage. No candidates is an
/// "invalid response" error. The cost is left for the caller, who knows the prices.
std::expected<llm::CompletionResponse, llm::VornexError> gemini_completion_response(
    GeminiResponse answer);

/// The state of one Gemini stream between its events.
class GeminiStreamState {
 public:
  /// The item the event with data `data` produces, if any: a chunk from its first candidate,
  /// an error item when it does not read, nothing for an event without candidates.
  std::optional<llm::StreamItem> on_data(std::string_view data);

  /// The item owed when the body ends: an error when no finish reason ever came.
  std::optional<llm::StreamItem> on_end();

 private:
  std::uint64_t next_call_ = 0;  // tool-call ids stay unique over the whole stream
  bool finished_ = false;
  std::optional<llm::TokenUsage> usage_;  // the latest counts an event carried
};

/// The token counts of a usage record; missing counts are 0.
llm::TokenUsage token_usage_of(const GeminiUsageMetadata& metadata);

}  // namespace vornex::providers
