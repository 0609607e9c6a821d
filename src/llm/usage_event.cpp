// Modality names.
#include "llm/usage_event.h"

#include <array>

namespace vornex::llm {

// Looks the name up by the numeric value of kind, so the table must keep the enum's order and
// cover each of its values.
std::string_view Modality::name() const {
  static constexpr std::array<std::string_view, 9> kNames{"Llm",   "Embedding", "ImageGen", "AudioTts",          "AudioStt",
                                                          "Video", "ThreeD",    "BackgroundRemoval", "Custom"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace vornex::llm
