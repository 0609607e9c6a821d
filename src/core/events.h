// Events: the AnyEvent interface, the built-in event types, their JSON forms and readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/token_usage.h"
#include "core/uuid.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::core {

/// Everything that flows between the steps of a run; held through an owning pointer.
class AnyEvent {
 public:
  virtual ~AnyEvent() = default;
  /// The debug form, e.g. StopEvent { result: 5 }.
  virtual std::string debug() const = 0;
  /// The type id; valid for the life of the process.
  virtual std::string_view event_type() const = 0;
  /// A deep heap copy behind the same interface.
  virtual std::unique_ptr<AnyEvent> clone_boxed() const = 0;
  /// The event's JSON form; never fails.
  virtual json::Value to_json() const = 0;

  /// Checked downcast to a concrete event type; null when the event is of another type.
  template <typename T> const T* as() const { return dynamic_cast<const T*>(this); }
  template <typename T> T* as() { return dynamic_cast<T*>(this); }
};

using EventPtr = std::unique_ptr<AnyEvent>;

/// Mixes in `clone_boxed` for a copyable concrete event.
template <typename Derived> class EventBase : public AnyEvent {
 public:
  std::unique_ptr<AnyEvent> clone_boxed() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

struct StartEvent final : EventBase<StartEvent> {
  json::Value data;
  explicit StartEvent(json::Value d = nullptr) : data(std::move(d)) {}
  static constexpr std::string_view kTypeId = "vornex::StartEvent";
  std::string debug() const override;
  std::string_view event_type() const override { return kTypeId; }
  json::Value to_json() const override;
};

struct StopEvent final : EventBase<StopEvent> {
  json::Value result;
  explicit StopEvent(json::Value r = nullptr) : result(std::move(r)) {}
  static constexpr std::string_view kTypeId = "vornex::StopEvent";
  /// The type id; the first call in the process registers this type's deserialiser.
  static std::string_view static_event_type();
  /// Reads the event from its JSON form ({"result": …} or [result]); nothing when it does not fit.
  static std::optional<StopEvent> from_json(json::Value value);
  std::string debug() const override;
  std::string_view event_type() const override { return kTypeId; }
  json::Value to_json() const override;
};

/// Reads the `result` of a stop-event payload ({"result": v} or [v]); fails for any
/// other shape, so the caller can take the whole payload instead.
serde::Result<json::Value> stop_event_result_from_json(json::Value payload);

struct InputRequestEvent final : EventBase<InputRequestEvent> {
  std::string request_id;
  std::string prompt;
  json::Value metadata;
  InputRequestEvent() = default;
  InputRequestEvent(std::string id, std::string p, json::Value m)
      : request_id(std::move(id)), prompt(std::move(p)), metadata(std::move(m)) {}
  static constexpr std::string_view kTypeId = "vornex::InputRequestEvent";
  /// The type id; the first call in the process registers this type's deserialiser.
  static std::string_view static_event_type();
  /// Reads the event from its JSON form (object or [request_id, prompt, metadata]); nothing when it does not fit.
  static std::optional<InputRequestEvent> from_json(json::Value value);
  std::string debug() const override;
  std::string_view event_type() const override { return kTypeId; }
  json::Value to_json() const override;
};

/// Read from {"request_id": …, "prompt": …, "metadata": …} or [request_id, prompt, metadata]; all required.
constexpr auto serde_schema(serde::tag_t<InputRequestEvent>) {
  return serde::record<InputRequestEvent>("InputRequestEvent",
                                          serde::field("request_id", &InputRequestEvent::request_id),
                                          serde::field("prompt", &InputRequestEvent::prompt),
                                          serde::field("metadata", &InputRequestEvent::metadata));
}

struct InputResponseEvent final : EventBase<InputResponseEvent> {
  std::string request_id;
  json::Value response;
  InputResponseEvent() = default;
  InputResponseEvent(std::string id, json::Value r) : request_id(std::move(id)), response(std::move(r)) {}
  static constexpr std::string_view kTypeId = "vornex::InputResponseEvent";
  std::string debug() const override;
  std::string_view event_type() const override { return kTypeId; }
  json::Value to_json() const override;
};

/// An event whose type is named at run time (user events, lifecycle notices, stream markers).
struct DynamicEvent final : EventBase<DynamicEvent> {
  std::string type_name;  // the `event_type` field
  json::Value data;
  DynamicEvent() = default;
  DynamicEvent(std::string t, json::Value d);
  std::string debug() const override;
  /// The interned type name; an interner lookup only when `type_name` changed after construction.
  std::string_view event_type() const override;
  json::Value to_json() const override { return data; }

 private:
  // Routing asks every event for its type, and the interner takes a lock: the name is interned once, here.
  // Copies keep it (interned names live as long as the process).
  std::string_view interned_;
};

enum class ProgressKind : std::uint8_t { Pipeline = 0, Workflow = 1, SubWorkflow = 2, Stage = 3 };

/// The name of a progress kind ("Pipeline", "Workflow", "SubWorkflow", "Stage").
std::string_view progress_kind_name(ProgressKind kind);

struct ProgressEvent final : EventBase<ProgressEvent> {
  ProgressEvent() = default;
  /// A progress event with neither total nor percent.
  ProgressEvent(ProgressKind kind_, std::uint32_t current_, std::string_view label_, Uuid run_id_)
      : kind(kind_), current(current_), label(label_), run_id(run_id_) {}

  ProgressKind kind = ProgressKind::Workflow;
  std::uint32_t current = 0;
  std::optional<std::uint32_t> total;
  std::optional<float> percent;
  std::string label;
  Uuid run_id;
  static constexpr std::string_view kTypeId = "vornex::ProgressEvent";
  std::string debug() const override;
  std::string_view event_type() const override { return kTypeId; }
  json::Value to_json() const override;
};

/// The usage record of one provider call, published on a run's broadcast stream.
struct UsageEvent final : EventBase<UsageEvent> {
  std::string provider;
  std::string model;
  std::optional<std::string> modality;
  TokenUsage usage;
  std::uint32_t image_count = 0;
  double audio_seconds = 0;
  double video_seconds = 0;
  std::optional<double> cost_usd;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> run_id;
  static constexpr std::string_view kTypeId = "vornex::UsageEvent";
  std::string debug() const override;
  std::string_view event_type() const override { return kTypeId; }
  json::Value to_json() const override;
};

}  // namespace vornex::core
