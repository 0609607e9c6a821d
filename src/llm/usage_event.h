// The usage record of one provider call and the emitter interface that receives such records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "runtime/runtime.h"

namespace vornex::llm {

/// The kind of provider call that produced a usage record; `Custom` carries a free-form label.
struct Modality {
  enum class Kind : std::uint8_t { Llm, Embedding, ImageGen, AudioTts, AudioStt, Video, ThreeD, BackgroundRemoval, Custom };
  Kind kind = Kind::Llm;
  std::string label;  // Custom only

  static Modality custom(std::string label) { return {Kind::Custom, std::move(label)}; }
  /// "Llm", "Embedding", ..., "Custom".
  std::string_view name() const;
  bool operator==(const Modality&) const = default;
};

/// The usage of one provider call, built by value and moved into an emitter.
struct UsageEvent {
  std::string provider;
  std::string model;
  Modality modality;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;
  std::uint32_t image_count = 0;
  double audio_seconds = 0;
  double video_seconds = 0;
  std::optional<double> cost_usd;
  std::uint64_t latency_ms = 0;
  core::Uuid run_id;
  bool operator==(const UsageEvent&) const = default;
};

/// Receives usage records. `emit` is called synchronously on the thread that finished the call and must not fail
/// the caller: an emitter deals with its own problems.
class UsageEmitter {
 public:
  virtual ~UsageEmitter() = default;
  virtual std::string debug() const = 0;
  virtual void emit(UsageEvent event) = 0;
  /// Emits and waits until the record is handled, for emitters whose handling finishes later (a
  /// Python `emit` coroutine running on its caller's event loop). By default just `emit`.
  virtual rt::awaitable<void> deliver(UsageEvent event) {
    emit(std::move(event));
    co_return;
  }
};
using UsageEmitterPtr = std::shared_ptr<UsageEmitter>;

/// Drops every record.
class NoopUsageEmitter final : public UsageEmitter {
 public:
  std::string debug() const override { return "NoopUsageEmitter"; }
  void emit(UsageEvent) override {}
};

}  // namespace vornex::llm
