// Opening and filling the spans of provider calls.
#include "providers/common/call_span.h"

#include <limits>
#include <vector>

namespace vornex::providers {

// Opens the spans of provider calls with their field names laid out in advance, and fills in the
// outcome once it is known. Fields given as nullopt have no value at opening; record_completion
// later records them under the same names, so a renamed field must change in both places.
log::Span open_complete_span(std::string_view target, std::string_view provider,
                             const std::string& model) {
  return log::open_span(log::Level::Info, target, "llm.complete", [&] {
    return std::vector<log::SpanField>{
        {"provider", std::string(provider)}, {"model", model},
        {"prompt_tokens", std::nullopt},     {"completion_tokens", std::nullopt},
        {"total_tokens", std::nullopt},      {"duration_ms", std::nullopt},
        {"finish_reason", std::nullopt}};
  });
}

log::Span open_stream_span(std::string_view target, std::string_view provider,
                           const std::string& model) {
  return log::open_span(log::Level::Info, target, "llm.stream", [&] {
    return std::vector<log::SpanField>{{"provider", std::string(provider)},
                                       {"model", model},
                                       {"duration_ms", std::nullopt},
                                       {"chunk_count", std::nullopt}};
  });
}

// The cast drops the fraction, so 1999 microseconds give 1. A `start` later than now gives 0,
// where a plain cast to unsigned would give a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void record_completion(const log::Span& span, const llm::CompletionResponse& response,
                       std::uint64_t duration_ms) {
  if (!span) return;
  span.record_u64("duration_ms", duration_ms);
  // Without usage the three token fields are left unrecorded rather than set to zero.
  if (response.usage) {
    span.record_u64("prompt_tokens", response.usage->prompt_tokens);
    span.record_u64("completion_tokens", response.usage->completion_tokens);
    span.record_u64("total_tokens", response.usage->total_tokens);
  }
  if (response.finish_reason) span.record("finish_reason", *response.finish_reason);
}

void debug_model_event(std::string_view target, std::string_view message, std::string model) {
  VX_EVENT(Debug, target, message, {{"model", std::move(model)}});
}

}  // namespace vornex::providers
