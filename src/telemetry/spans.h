// TracingCompletionModel: a decorator that opens one "llm.complete" or "llm.stream" span (target
// "vornex_telemetry::spans") around every call of the model it wraps, and otherwise only observes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "llm/model.h"

namespace vornex::telemetry {

inline constexpr std::string_view kSpansTarget = "vornex_telemetry::spans";

class TracingCompletionModel final : public llm::CompletionModel {
 public:
  TracingCompletionModel(llm::CompletionModelPtr inner, std::string provider)
      : inner_(std::move(inner)), provider_(std::move(provider)) {}

  std::string model_id() const override { return inner_->model_id(); }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  // The inner model's retry configuration and HTTP client are not passed on, as with the other
  // decorators.

 private:
  llm::CompletionModelPtr inner_;
  std::string provider_;
};

/// Whole milliseconds from `start` to `end`: 0 when the clock went back, saturating at the top.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point end);

}  // namespace vornex::telemetry
