// Completion responses, embedding responses, stream chunks and their companion records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/artifact.h"
#include "llm/media.h"
#include "llm/tool.h"
#include "llm/usage.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::llm {

/// The reasoning a model exposed with its answer.
struct ReasoningTrace {
  std::string text;
  std::optional<std::string> signature;
  bool redacted = false;
  std::optional<std::string> effort;
  bool operator==(const ReasoningTrace&) const = default;
};

/// A source backing an answer; `start` and `end` are byte offsets into the response text.
struct Citation {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> snippet;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::optional<std::string> document_id;
  json::Value metadata;
  bool operator==(const Citation&) const = default;
};

/// One timed segment of a transcription, in seconds.
struct TranscriptionSegment {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::string> speaker;
  bool operator==(const TranscriptionSegment&) const = default;
};

struct CompletionResponse {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<ReasoningTrace> reasoning;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
  std::optional<TokenUsage> usage;
  std::string model;
  std::optional<std::string> finish_reason;  // the provider's own text
  std::optional<double> cost;
  std::optional<RequestTiming> timing;
  std::vector<GeneratedImage> images;
  std::vector<GeneratedAudio> audio;
  std::vector<GeneratedVideo> videos;
  json::Value metadata;

  /// None without a finish reason, else its normalised form.
  std::optional<FinishReason> finish_reason_normalized() const {
    if (!finish_reason) return std::nullopt;
    return finish_reason_from_provider_string(*finish_reason);
  }

  bool operator==(const CompletionResponse&) const = default;
};

/// The metadata key that marks a response served from a cache, so that usage counts do not bill it
/// again.
inline constexpr std::string_view kCacheHitKey = "cache_hit";

/// True when `response` was served from a cache.
bool is_cache_hit(const CompletionResponse& response);

struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
  std::optional<TokenUsage> usage;
  std::optional<double> cost;
  std::optional<RequestTiming> timing;
  json::Value metadata;
  bool operator==(const EmbeddingResponse&) const = default;
};

/// One piece of a streamed answer; the last one carries the finish reason.
struct StreamChunk {
  std::optional<std::string> delta;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<std::string> reasoning_delta;
  std::vector<Citation> citations;
  std::vector<Artifact> artifacts;
  std::optional<TokenUsage> usage;  // the answer's token counts, on the last chunk when reported
  bool operator==(const StreamChunk&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<ReasoningTrace>) {
  using T = ReasoningTrace;
  return serde::record<T>(
      "ReasoningTrace", serde::field("text", &T::text), serde::field("signature", &T::signature),
      serde::field("redacted", &T::redacted), serde::field("effort", &T::effort));
}

// Only the metadata may be left off the end of the array form.
constexpr auto serde_schema(serde::tag_t<Citation>) {
  using T = Citation;
  return serde::record<T>("Citation", serde::field("url", &T::url),
                          serde::field("title", &T::title), serde::field("snippet", &T::snippet),
                          serde::field("start", &T::start), serde::field("end", &T::end),
                          serde::field("document_id", &T::document_id),
                          serde::field("metadata", &T::metadata).defaulted());
}

constexpr auto serde_schema(serde::tag_t<TranscriptionSegment>) {
  using T = TranscriptionSegment;
  return serde::record<T>("TranscriptionSegment", serde::field("start", &T::start),
                          serde::field("end", &T::end), serde::field("text", &T::text),
                          serde::field("speaker", &T::speaker));
}

// Only the model is required; lists default to empty and metadata to null.
constexpr auto serde_schema(serde::tag_t<CompletionResponse>) {
  using T = CompletionResponse;
  return serde::record<T>(
      "CompletionResponse", serde::field("content", &T::content),
      serde::field("tool_calls", &T::tool_calls).defaulted(),
      serde::field("reasoning", &T::reasoning),
      serde::field("citations", &T::citations).defaulted(),
      serde::field("artifacts", &T::artifacts).defaulted(), serde::field("usage", &T::usage),
      serde::field("model", &T::model), serde::field("finish_reason", &T::finish_reason),
      serde::field("cost", &T::cost), serde::field("timing", &T::timing),
      serde::field("images", &T::images).defaulted(), serde::field("audio", &T::audio).defaulted(),
      serde::field("videos", &T::videos).defaulted(),
      serde::field("metadata", &T::metadata).defaulted());
}

// Unlike a completion response, the metadata key is required (null is a value).
constexpr auto serde_schema(serde::tag_t<EmbeddingResponse>) {
  using T = EmbeddingResponse;
  return serde::record<T>("EmbeddingResponse", serde::field("embeddings", &T::embeddings),
                          serde::field("model", &T::model), serde::field("usage", &T::usage),
                          serde::field("cost", &T::cost), serde::field("timing", &T::timing),
                          serde::field("metadata", &T::metadata));
}

// The form handed to Python code: unset texts left out, the three lists always present.
constexpr auto serde_schema(serde::tag_t<StreamChunk>) {
  using T = StreamChunk;
  return serde::record<T>("StreamChunk", serde::field("delta", &T::delta),
                          serde::field("tool_calls", &T::tool_calls).defaulted(),
                          serde::field("finish_reason", &T::finish_reason),
                          serde::field("reasoning_delta", &T::reasoning_delta),
                          serde::field("citations", &T::citations).defaulted(),
                          serde::field("artifacts", &T::artifacts).defaulted(),
                          serde::field("usage", &T::usage));
}

}  // namespace vornex::llm
