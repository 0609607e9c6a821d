// Entry points of the LLM JSON forms that are more than a generic read.
#include "llm/json.h"

namespace vornex::llm {

serde::Result<std::size_t> image_source_variant_from_json(const json::Value& value) {
  serde::ValueSource src(value);
  auto id = src.read_identifier();
  if (!id) return std::unexpected(std::move(id.error()));
  return serde::detail::VariantTable<ImageSource>::get().lookup(*id);
}

}  // namespace vornex::llm
