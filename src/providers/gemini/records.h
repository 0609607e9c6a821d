// The answer records of the Gemini content API: one GeminiResponse per answer body or stream event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::providers {

// Plain structs mirror the JSON of a Gemini answer, and a serde_schema overload for each ties its
// members to the camelCase keys of the service. The reader starts at GeminiResponse and works down
// through candidates, content and parts to calls and grounding data. Candidates, content and parts
// are each optional, so mapping code has to test every level before it goes deeper. A member added
// to a struct also needs an entry in its schema, or it is not read.
struct GeminiFunctionCall {
  std::string name;
  // May be absent; both mapping paths then hand on a default-constructed json::Value as the
  // arguments.
  std::optional<json::Value> args;
};

// Text and a function call are tested separately by the mapping code, so one part may supply both.
// `thought` only decides whether the text counts as reasoning or as answer.
struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  bool thought = false;  // the part is the model's reasoning
  // Used from thought parts when a whole answer is mapped; the stream mapping does not read it.
  std::optional<std::string> thought_signature;
};

struct GeminiContent {
  std::optional<std::vector<GeminiPart>> parts;
  std::optional<std::string> role;
};

struct GroundingWeb {
  std::string uri;
  std::optional<std::string> title;
};

struct GroundingChunk {
  // A chunk without `web` yields no citation.
  std::optional<GroundingWeb> web;
};

struct GroundingMetadata {
  // The queries belong to the candidate as a whole, not to one chunk, so each citation gets the
  // same list in its metadata.
  std::vector<std::string> web_search_queries;
  std::vector<GroundingChunk> grounding_chunks;
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;  // as the service sent it
  std::optional<GroundingMetadata> grounding_metadata;
};

// Each count may be missing on its own, and the total is taken as sent, not added up: 12 and 5
// without a total map to 12, 5 and 0.
struct GeminiUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> total_token_count;
};

struct GeminiResponse {
  // A whole answer fails with a different message for an absent list than for an empty one; in a
  // stream both just mean an event that yields no chunk.
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
  std::optional<std::string> model_version;
};

constexpr auto serde_schema(serde::tag_t<GeminiFunctionCall>) {
  using T = GeminiFunctionCall;
  return serde::record<T>("GeminiFunctionCall", serde::field("name", &T::name),
                          serde::field("args", &T::args));
}
constexpr auto serde_schema(serde::tag_t<GeminiPart>) {
  using T = GeminiPart;
  return serde::record<T>("GeminiPart", serde::field("text", &T::text),
                          serde::field("functionCall", &T::function_call),
                          serde::field("thought", &T::thought).defaulted(),
                          serde::field("thoughtSignature", &T::thought_signature).defaulted());
}
constexpr auto serde_schema(serde::tag_t<GeminiContent>) {
  using T = GeminiContent;
  return serde::record<T>("GeminiContent", serde::field("parts", &T::parts),
                          serde::field("role", &T::role));
}
constexpr auto serde_schema(serde::tag_t<GroundingWeb>) {
  using T = GroundingWeb;
  return serde::record<T>("GroundingWeb", serde::field("uri", &T::uri),
                          serde::field("title", &T::title).defaulted());
}
constexpr auto serde_schema(serde::tag_t<GroundingChunk>) {
  using T = GroundingChunk;
  return serde::record<T>("GroundingChunk", serde::field("web", &T::web).defaulted());
}
constexpr auto serde_schema(serde::tag_t<GroundingMetadata>) {
  using T = GroundingMetadata;
  return serde::record<T>("GroundingMetadata",
                          serde::field("webSearchQueries", &T::web_search_queries).defaulted(),
                          serde::field("groundingChunks", &T::grounding_chunks).defaulted());
}
constexpr auto serde_schema(serde::tag_t<GeminiCandidate>) {
  using T = GeminiCandidate;
  return serde::record<T>("GeminiCandidate", serde::field("content", &T::content),
                          serde::field("finishReason", &T::finish_reason),
                          serde::field("groundingMetadata", &T::grounding_metadata).defaulted());
}
constexpr auto serde_schema(serde::tag_t<GeminiUsageMetadata>) {
  using T = GeminiUsageMetadata;
  return serde::record<T>("GeminiUsageMetadata",
                          serde::field("promptTokenCount", &T::prompt_token_count),
                          serde::field("candidatesTokenCount", &T::candidates_token_count),
                          serde::field("totalTokenCount", &T::total_token_count));
}
constexpr auto serde_schema(serde::tag_t<GeminiResponse>) {
  using T = GeminiResponse;
  return serde::record<T>("GeminiResponse", serde::field("candidates", &T::candidates),
                          serde::field("usageMetadata", &T::usage_metadata),
                          serde::field("modelVersion", &T::model_version));
}

}  // namespace vornex::providers
