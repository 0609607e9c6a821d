// Entry points of the LLM JSON forms that are more than a generic read.
#include "llm/json.h"

#include <array>

namespace vornex::llm {

serde::Result<std::size_t> image_source_variant_from_json(const json::Value& value) {
  static constexpr std::array<std::string_view, 5> kNames = {"url", "base64", "file",
                                                             "provider_file", "handle"};
  serde::ValueSource src(value);
  auto id = src.read_identifier();
  if (!id) return std::unexpected(std::move(id.error()));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == id->name) return i;
  }
  return std::unexpected(serde::Error::unknown_variant(id->name, kNames));
}

}  // namespace vornex::llm
