// Mapping Gemini answers and stream events onto the system's responses and chunks.
#include "providers/gemini/response.h"

#include "runtime/log.h"
#include "serde/serde.h"

namespace vornex::providers {

namespace {

// Maps Gemini answers onto the shared response types, along two paths that both use only the first
// candidate. A whole body goes through read_gemini_response and then gemini_completion_response. A
// stream passes the data of each event to GeminiStreamState::on_data and calls on_end when the
// body is over; the call counter, latest token counts and finished flag live in that object, so
// each stream needs its own. Failures are returned as values, of kind InvalidResponse for a whole
// answer and Stream for a stream.
constexpr std::string_view kLogTarget = "vornex::providers::gemini";

llm::VornexError invalid_response(std::string text) {
  return llm::CompletionFailure{llm::CompletionFailure::Kind::InvalidResponse, std::move(text)};
}

llm::StreamItem stream_error(std::string text) {
  return std::unexpected(
      llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, std::move(text)});
}

// GeminiFunctionCall has no id, so one is made from a number, such as "gemini_call_0". It is
// unique only within one answer or one stream.
std::string call_id(std::uint64_t n) {
  return "gemini_call_" + std::to_string(n);
}

}  // namespace

std::expected<GeminiResponse, llm::VornexError> read_gemini_response(std::string_view body) {
  auto read = serde::from_json_text<GeminiResponse>(body);
  if (!read) {
    return std::unexpected(
        invalid_response(llm::VornexError::serialization(read.error().text()).message()));
  }
  return std::move(*read);
}

std::expected<llm::CompletionResponse, llm::VornexError> gemini_completion_response(
    GeminiResponse answer) {
  if (!answer.candidates) return std::unexpected(invalid_response("no candidates in response"));
  if (answer.candidates->empty())
    return std::unexpected(invalid_response("empty candidates array"));
  // Held by reference because the strings below are moved out of it; the answer was taken by value
  // for this.
  GeminiCandidate& candidate = answer.candidates->front();

  llm::CompletionResponse out;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::string> signature;
  if (candidate.content && candidate.content->parts) {
    auto& parts = *candidate.content->parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      GeminiPart& part = parts[i];
      // Answer pieces are joined directly, so "Hel" and "lo" give "Hello", while separate thoughts
      // are put on lines of their own.
      if (part.text && !part.thought) {
        content = content ? *content + *part.text : std::move(*part.text);
      } else if (part.text) {
        reasoning = reasoning ? *reasoning + "\n" + *part.text : std::move(*part.text);
      }
      // A later signed thought replaces an earlier signature. The signature reaches the response
      // only if there was reasoning text as well.
      if (part.thought && part.thought_signature) signature = std::move(part.thought_signature);
      if (part.function_call) {
        // The number is the index of the part, not a count of calls: a text part followed by a
        // call gives "gemini_call_1".
        out.tool_calls.push_back(
            {call_id(i), std::move(part.function_call->name),
             part.function_call->args ? std::move(*part.function_call->args) : json::Value()});
      }
    }
  }
  out.content = std::move(content);
  out.model = answer.model_version ? std::move(*answer.model_version) : "gemini";
  out.finish_reason = std::move(candidate.finish_reason);
  if (reasoning)
    out.reasoning = llm::ReasoningTrace{std::move(*reasoning), std::move(signature), false, {}};
  if (candidate.grounding_metadata) {
    const GroundingMetadata& grounding = *candidate.grounding_metadata;
    // Built once and copied into each citation, so the queries reach the response only when at
    // least one chunk has a web source.
    json::Value metadata = {{"web_search_queries", grounding.web_search_queries}};
    for (const auto& chunk : grounding.grounding_chunks) {
      if (!chunk.web) continue;
      llm::Citation citation;
      citation.url = chunk.web->uri;
      citation.title = chunk.web->title;
      citation.metadata = metadata;
      out.citations.push_back(std::move(citation));
    }
  }
  if (answer.usage_metadata) out.usage = token_usage_of(*answer.usage_metadata);
  return out;
}

llm::TokenUsage token_usage_of(const GeminiUsageMetadata& metadata) {
  llm::TokenUsage usage;
  usage.prompt_tokens = metadata.prompt_token_count.value_or(0);
  usage.completion_tokens = metadata.candidates_token_count.value_or(0);
  usage.total_tokens = metadata.total_token_count.value_or(0);
  return usage;
}

std::optional<llm::StreamItem> GeminiStreamState::on_data(std::string_view data) {
  if (data == "[DONE]") {
    // The end marker closes a stream that gave no reason of its own; it never overrides one.
    if (finished_) return std::nullopt;
    // Keeps on_end from reporting a missing finish reason afterwards.
    finished_ = true;
    llm::StreamChunk chunk;
    chunk.finish_reason = "stop";
    chunk.usage = usage_;
    return chunk;
  }
  auto read = serde::from_json_text<GeminiResponse>(data);
  if (!read) {
    std::string message = read.error().text();
    VX_EVENT(Warn, kLogTarget, "failed to parse Gemini SSE chunk",
             {{"error", message}, {"data", std::string(data)}});
    // The state is left as it was, so a bad event does not by itself mark the stream as finished.
    return stream_error("failed to parse Gemini SSE chunk: " + message);
  }
  // Every event may carry the running counts; the chunk with the finish reason carries the last.
  if (read->usage_metadata) usage_ = token_usage_of(*read->usage_metadata);
  // The counts were stored just before this, so an event that carries only usage still updates
  // them although it yields nothing.
  if (!read->candidates || read->candidates->empty()) return std::nullopt;
  GeminiCandidate& candidate = read->candidates->front();
  llm::StreamChunk chunk;
  if (candidate.content && candidate.content->parts) {
    for (auto& part : *candidate.content->parts) {
      if (part.text) {
        // All parts of an event are folded into one chunk. Reasoning is joined without a newline
        // here, unlike in a whole answer.
        auto& target = part.thought ? chunk.reasoning_delta : chunk.delta;
        target = target ? *target + *part.text : std::move(*part.text);
      }
      if (part.function_call) {
        // A running counter is used because part indexes restart with every event: a first call in
        // each of two events would otherwise get the same id.
        chunk.tool_calls.push_back(
            {call_id(next_call_++), std::move(part.function_call->name),
             part.function_call->args ? std::move(*part.function_call->args) : json::Value()});
      }
    }
  }
  if (candidate.finish_reason) {
    finished_ = true;
    chunk.finish_reason = std::move(candidate.finish_reason);
    chunk.usage = usage_;
  }
  return chunk;
}

// Setting the flag also makes a second call return nothing, so the error is given at most once.
std::optional<llm::StreamItem> GeminiStreamState::on_end() {
  if (finished_) return std::nullopt;
  finished_ = true;
  return stream_error("stream ended before a finish reason");
}

}  // namespace vornex::providers
