// The spans and debug events of provider calls ("llm.complete", "llm.stream").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "llm/response.h"
#include "runtime/log.h"

namespace vornex::providers {

/// "llm.complete" at info level: provider and model, the token counts, duration and finish
/// reason recorded when known.
log::Span open_complete_span(std::string_view target, std::string_view provider,
                             const std::string& model);

/// "llm.stream" at info level: provider and model, the duration recorded when the stream opens.
log::Span open_stream_span(std::string_view target, std::string_view provider,
                           const std::string& model);

/// Whole milliseconds since `start`, saturating.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

/// Records the outcome of a completion on its span.
void record_completion(const log::Span& span, const llm::CompletionResponse& response,
                       std::uint64_t duration_ms);

/// A debug event with one "model" field.
void debug_model_event(std::string_view target, std::string_view message, std::string model);

}  // namespace vornex::providers
