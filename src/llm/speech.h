// Speech synthesis: the request a speech provider takes and the audio result it returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "llm/media.h"
#include "llm/usage.h"
#include "serde/json_value.h"

namespace vornex::llm {

struct SpeechRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> voice_url;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> model;
  json::Value parameters;  // passed through to the provider
  bool operator==(const SpeechRequest&) const = default;
};

struct AudioResult {
  std::vector<GeneratedAudio> audio;
  RequestTiming timing;
  std::optional<double> cost;
  std::optional<TokenUsage> usage;
  double audio_seconds = 0;
  json::Value metadata;
  bool operator==(const AudioResult&) const = default;
};

}  // namespace vornex::llm
