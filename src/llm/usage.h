// Token usage, request timing, normalised finish reasons and provider ids of a model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/token_usage.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::llm {

/// Token counts of one model call; the record and its JSON form are the core engine's one.
using TokenUsage = core::TokenUsage;

/// Where the time of one request went, in milliseconds; each part none when unknown.
struct RequestTiming {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;

  bool operator==(const RequestTiming&) const = default;
};

constexpr auto serde_schema(serde::tag_t<RequestTiming>) {
  return serde::record<RequestTiming>("RequestTiming",
                                      serde::field("queue_ms", &RequestTiming::queue_ms),
                                      serde::field("execution_ms", &RequestTiming::execution_ms),
                                      serde::field("total_ms", &RequestTiming::total_ms));
}

/// Reads a RequestTiming from a JSON value: an object or a three-element array.
serde::Result<RequestTiming> request_timing_from_json(const json::Value& value);

/// The canonical reason a model stopped; `Other` keeps the (lower-cased) provider text.
struct FinishReason {
  enum class Kind : std::uint8_t {
    Stop,
    Length,
    ToolCalls,
    ContentFilter,
    Safety,
    EndTurn,
    StopSequence,
    MaxTokens,
    Error,
    Other,
  };

  Kind kind = Kind::Stop;
  std::string other;  // only meaningful for Kind::Other

  /// The canonical string of the kind ("tool_calls", "other", ...).
  std::string_view kind_str() const;
  /// The kind string, or the carried text for `Other`.
  std::string_view value() const;

  bool operator==(const FinishReason&) const = default;
};

/// Maps a provider's finish-reason text onto the canonical set; never fails.
FinishReason finish_reason_from_provider_string(std::string_view text);

/// The wire family of a provider.
enum class ProviderId : std::uint8_t {
  OpenAi,
  OpenAiCompat,
  Azure,
  Anthropic,
  Gemini,
  Responses,
  Rez
};

inline constexpr std::string_view kProviderIdNames[] = {
    "openai", "openai_compat", "azure", "anthropic", "gemini", "responses", "rez"};

/// The wire spelling of a provider id ("openai_compat").
constexpr std::string_view provider_id_name(ProviderId id) {
  return kProviderIdNames[static_cast<int>(id)];
}

/// The provider id of an exact wire spelling, or none.
std::optional<ProviderId> provider_id_from_name(std::string_view name);

/// The variant name of a provider id as the Python class shows it ("OpenAiCompat").
std::string_view provider_id_variant_name(ProviderId id);

// ---- JSON forms -----------------------------------------------------------------------

constexpr auto serde_schema(serde::tag_t<ProviderId>) {
  return serde::enumeration<ProviderId>("ProviderId", "openai", "openai_compat", "azure",
                                        "anthropic", "gemini", "responses", "rez");
}

}  // namespace vornex::llm
