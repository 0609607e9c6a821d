/*
 * Wraps each completion or stream call to a model in a log span that names the provider and model
 * and gets the call's duration. Both methods open the span, let `timed` stamp the end of the inner
 * call, await that call inside the span, then record what is known, close the span and hand the
 * result back unchanged. A completion's span also gets the token counts and finish reason when the
 * answer has them.
 */
#include "telemetry/spans.h"

#include <optional>
#include <utility>
#include <vector>

#include "runtime/in_span.h"
#include "runtime/log.h"

namespace vornex::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock inside the coroutine as soon as `call` is done, so what `in_span` does
// afterwards is not counted. `end` must outlive the task; if `call` throws, it is not written.
template <typename T>
rt::awaitable<T> timed(rt::awaitable<T> call, Clock::time_point* end) {
  T result = co_await std::move(call);
  *end = Clock::now();
  co_return result;
}

}  // namespace

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point end) {
  // Equal or reversed times stop here, so the cast below never sees a negative count. The
  // conversion truncates: 1.9 ms gives 1.
  if (end <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return static_cast<std::uint64_t>(ms);  // a signed 64-bit count of ms never overflows u64
}

rt::awaitable<llm::Result<llm::CompletionResponse>> TracingCompletionModel::do_complete(
    llm::CompletionRequest request) {
  log::Span span = log::open_span(log::Level::Info, kSpansTarget, "llm.complete", [&] {
    return std::vector<log::SpanField>{
        {"provider", provider_},         {"model", inner_->model_id()},
        {"prompt_tokens", std::nullopt}, {"completion_tokens", std::nullopt},
        {"total_tokens", std::nullopt},  {"duration_ms", std::nullopt},
        {"finish_reason", std::nullopt}};
  });
  const Clock::time_point start = Clock::now();
  Clock::time_point end = start;
  auto call = timed(inner_->complete(std::move(request)), &end);
  llm::Result<llm::CompletionResponse> result = co_await rt::in_span(span, std::move(call));
  if (span) {
    span.record_u64("duration_ms", elapsed_ms(start, end));
    // A failed call still gets its duration, but no token counts or finish reason.
    if (result) {
      if (const auto& usage = result->usage) {
        span.record_u64("prompt_tokens", usage->prompt_tokens);
        span.record_u64("completion_tokens", usage->completion_tokens);
        span.record_u64("total_tokens", usage->total_tokens);
      }
      if (result->finish_reason) span.record("finish_reason", *result->finish_reason);
    }
  }
  span.close();
  co_return result;
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> TracingCompletionModel::do_stream(
    llm::CompletionRequest request) {
  log::Span span = log::open_span(log::Level::Info, kSpansTarget, "llm.stream", [&] {
    return std::vector<log::SpanField>{
        {"provider", provider_}, {"model", inner_->model_id()}, {"duration_ms", std::nullopt}};
  });
  const Clock::time_point start = Clock::now();
  Clock::time_point end = start;
  auto call = timed(inner_->stream(std::move(request)), &end);
  llm::Result<llm::ChunkStreamPtr> result = co_await rt::in_span(span, std::move(call));
  // The stream is handed back as it is: its consumption lies outside the span.
  span.record_u64("duration_ms", elapsed_ms(start, end));
  span.close();
  co_return result;
}

}  // namespace vornex::telemetry
