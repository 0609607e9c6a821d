// The built-in events: JSON forms, readers of StopEvent and InputRequestEvent, debug forms.
#include "core/events.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/event_types.h"
#include "serde/serde.h"
#include "serde/serde.h"

namespace vornex::core {
namespace {

std::string json_debug(const json::Value& v) { return v.dump(); }

// Adapts the reader to the registry's function-pointer type: an empty optional becomes a null
// pointer, which is how a rejected value is reported to the caller of try_deserialize.
std::unique_ptr<AnyEvent> deserialize_stop(json::Value v) {
  auto e = StopEvent::from_json(std::move(v));
  return e ? std::make_unique<StopEvent>(std::move(*e)) : nullptr;
}

std::unique_ptr<AnyEvent> deserialize_input_request(json::Value v) {
  auto e = InputRequestEvent::from_json(std::move(v));
  return e ? std::make_unique<InputRequestEvent>(std::move(*e)) : nullptr;
}

template <typename T> std::string optional_debug(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

json::Value StartEvent::to_json() const { return json::Value::object({{"data", data}}); }
std::string StartEvent::debug() const { return fmt::format("StartEvent {{ data: {} }}", json_debug(data)); }

json::Value StopEvent::to_json() const { return json::Value::object({{"result", result}}); }
std::string StopEvent::debug() const { return fmt::format("StopEvent {{ result: {} }}", json_debug(result)); }

namespace {

// The engine's view of a stop event: one field, any JSON value.
struct StopEventPayload {
  json::Value result;
};
// The record is declared under the name "StopEvent", not the name of the helper struct that
// receives the field.
constexpr auto serde_schema(serde::tag_t<StopEventPayload>) {
  return serde::record<StopEventPayload>("StopEvent", serde::field("result", &StopEventPayload::result));
}

}  // namespace

// Keeps the reader's error for callers that need the reason; StopEvent::from_json goes through
// here too but reduces any failure to an empty optional.
serde::Result<json::Value> stop_event_result_from_json(json::Value payload) {
  auto stop = serde::from_json_value<StopEventPayload>(payload);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return std::move(stop->result);
}

std::optional<StopEvent> StopEvent::from_json(json::Value value) {
  auto result = stop_event_result_from_json(std::move(value));
  if (!result) return std::nullopt;
  return StopEvent(std::move(*result));
}

// Registration happens here and not in event_type(), which returns the same id with no side
// effect. A stop event can therefore be rebuilt by name only after this has been called once. The
// once_flag makes concurrent first callers wait until the registration is done.
std::string_view StopEvent::static_event_type() {
  static std::once_flag once;
  std::call_once(once, [] { register_deserializer(kTypeId, &deserialize_stop); });
  return kTypeId;
}

json::Value InputRequestEvent::to_json() const {
  return json::Value::object({{"request_id", request_id}, {"prompt", prompt}, {"metadata", metadata}});
}

std::string InputRequestEvent::debug() const {
  return fmt::format("InputRequestEvent {{ request_id: {}, prompt: {}, metadata: {} }}", debug_quote(request_id),
                     debug_quote(prompt), json_debug(metadata));
}

// Reads straight into the event through the schema declared beside it in the header, so no
// separate payload struct is needed as it is for StopEvent.
std::optional<InputRequestEvent> InputRequestEvent::from_json(json::Value value) {
  auto event = serde::from_json_value<InputRequestEvent>(value);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::string_view InputRequestEvent::static_event_type() {
  static std::once_flag once;
  std::call_once(once, [] { register_deserializer(kTypeId, &deserialize_input_request); });
  return kTypeId;
}

json::Value InputResponseEvent::to_json() const {
  return json::Value::object({{"request_id", request_id}, {"response", response}});
}

std::string InputResponseEvent::debug() const {
  return fmt::format("InputResponseEvent {{ request_id: {}, response: {} }}", debug_quote(request_id),
                     json_debug(response));
}

// The name is interned from the member, not from `t`, which has been moved from by then. This
// relies on type_name being declared before interned_, since members are initialised in
// declaration order.
DynamicEvent::DynamicEvent(std::string t, json::Value d)
    : type_name(std::move(t)), data(std::move(d)), interned_(intern_event_type_name(type_name)) {}

// Compares contents, because type_name is public and may be reassigned. The cached view is not
// refreshed here, so after a rename each call goes to the interner until the names match again. A
// default-constructed event has two empty names and returns without a lookup.
std::string_view DynamicEvent::event_type() const {
  return type_name == interned_ ? interned_ : intern_event_type_name(type_name);
}

std::string DynamicEvent::debug() const {
  return fmt::format("DynamicEvent {{ event_type: {}, data: {} }}", debug_quote(type_name), json_debug(data));
}

// The enumerator's number is the index, so the array must keep the enum's order: SubWorkflow is 2
// and picks the third name. `kind` must be a declared enumerator, as the index is not
// range-checked.
std::string_view progress_kind_name(ProgressKind kind) {
  static constexpr std::string_view kNames[] = {"Pipeline", "Workflow", "SubWorkflow", "Stage"};
  return kNames[static_cast<std::size_t>(kind)];
}

// An absent total or percent leaves its key out altogether, unlike UsageEvent, which writes null
// for its absent fields.
json::Value ProgressEvent::to_json() const {
  json::Value out = json::Value::object();
  out["kind"] = progress_kind_name(kind);
  out["current"] = current;
  if (total) out["total"] = *total;
  if (percent) {
    // Widening exposes the float's rounding: 0.1f is written as about 0.10000000149. JSON has no
    // NaN or infinity, so those become null while the key stays present.
    double p = static_cast<double>(*percent);
    out["percent"] = std::isfinite(p) ? json::Value(p) : json::Value(nullptr);
  }
  out["label"] = label;
  out["run_id"] = run_id.to_string();
  return out;
}

std::string ProgressEvent::debug() const {
  return fmt::format("ProgressEvent {{ kind: {}, current: {}, total: {}, percent: {}, label: {}, run_id: {} }}",
                     progress_kind_name(kind), current, optional_debug(total), optional_debug(percent),
                     debug_quote(label), run_id.to_string());
}

json::Value UsageEvent::to_json() const {
  // Both branches build a json::Value because the conditional operator needs one common type for
  // the string and number optionals alike.
  auto opt = [](const auto& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  return json::Value::object({
      {"provider", provider},
      {"model", model},
      {"modality", opt(modality)},
      {"prompt_tokens", usage.prompt_tokens},
      {"completion_tokens", usage.completion_tokens},
      {"total_tokens", usage.total_tokens},
      {"reasoning_tokens", usage.reasoning_tokens},
      {"cached_input_tokens", usage.cached_input_tokens},
      {"audio_input_tokens", usage.audio_input_tokens},
      {"audio_output_tokens", usage.audio_output_tokens},
      {"image_count", image_count},
      {"audio_seconds", audio_seconds},
      {"video_seconds", video_seconds},
      {"cost_usd", opt(cost_usd)},
      {"latency_ms", latency_ms},
      {"run_id", opt(run_id)},
  });
}

std::string UsageEvent::debug() const {
  return fmt::format("UsageEvent {}", to_json().dump());
}

}  // namespace vornex::core
