// Usage arithmetic, the finish-reason normaliser and provider-id spellings.
#include "llm/usage.h"

#include <array>

#include "serde/serde.h"

namespace vornex::llm {

namespace {

// Maps provider finish-reason text to a canonical kind, and kinds and provider ids to their
// spellings. Text is lower-cased and looked up in a spelling table; a miss becomes Other and
// carries the text. The name tables are indexed by enum value, so their order must follow the enum
// declarations.
constexpr std::array<std::string_view, 10> kFinishKindNames = {
    "stop",     "length",        "tool_calls", "content_filter", "safety",
    "end_turn", "stop_sequence", "max_tokens", "error",          "other"};

struct FinishSpelling {
  std::string_view text;
  FinishReason::Kind kind;
};

// Several spellings may share a kind, as tool_use and function_call do. Entries must be lower
// case, because the input is folded before it is compared.
constexpr FinishSpelling kFinishSpellings[] = {
    {"stop", FinishReason::Kind::Stop},
    {"length", FinishReason::Kind::Length},
    {"tool_calls", FinishReason::Kind::ToolCalls},
    {"tool_use", FinishReason::Kind::ToolCalls},
    {"function_call", FinishReason::Kind::ToolCalls},
    {"content_filter", FinishReason::Kind::ContentFilter},
    {"safety", FinishReason::Kind::Safety},
    {"recitation", FinishReason::Kind::Safety},
    {"end_turn", FinishReason::Kind::EndTurn},
    {"stop_sequence", FinishReason::Kind::StopSequence},
    {"max_tokens", FinishReason::Kind::MaxTokens},
    {"error", FinishReason::Kind::Error},
};

}  // namespace

std::string_view FinishReason::kind_str() const {
  return kFinishKindNames[static_cast<int>(kind)];
}

std::string_view FinishReason::value() const {
  // For Other the view points into this object's own string, so it must not outlive the object or
  // a change to that string.
  return kind == Kind::Other ? std::string_view(other) : kind_str();
}

FinishReason finish_reason_from_provider_string(std::string_view text) {
  // Only ASCII letters are folded: provider spellings are ASCII and other bytes must survive.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& s : kFinishSpellings) {
    if (lowered == s.text) return {s.kind, {}};
  }
  // "Tool_Use" has matched ToolCalls by now, while "Paused" ends here as Other with "paused";
  // empty text also becomes Other.
  return {FinishReason::Kind::Other, std::move(lowered)};
}

std::optional<ProviderId> provider_id_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProviderIdNames); ++i) {
    // The match is exact, without case folding, so "OpenAI" finds nothing. The index doubles as
    // the enum value.
    if (kProviderIdNames[i] == name) return static_cast<ProviderId>(i);
  }
  return std::nullopt;
}

std::string_view provider_id_variant_name(ProviderId id) {
  static constexpr std::string_view kNames[] = {"OpenAi", "OpenAiCompat", "Azure", "Anthropic",
                                                "Gemini", "Responses",    "Rez"};
  return kNames[static_cast<int>(id)];
}

serde::Result<RequestTiming> request_timing_from_json(const json::Value& value) {
  return serde::from_json_value<RequestTiming>(value);
}

}  // namespace vornex::llm
