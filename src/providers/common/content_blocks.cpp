// The text-or-blocks shape of a message's content.
#include "providers/common/content_blocks.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornex::providers {

// Chooses the JSON shape from the variant held by the content and leaves each image or part to the
// converter passed in. Parts keep their order, and if the converters drop everything the result is
// an empty array, not a string or null.
json::Value content_blocks(const llm::MessageContent& content,
                           std::optional<json::Value> (*image_block)(const llm::ImageContent&),
                           std::optional<json::Value> (*part_block)(const llm::ContentPart&)) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  json::Value blocks = json::Value::array();
  if (const auto* image = std::get_if<llm::ImageContent>(&content)) {
    if (auto block = image_block(*image)) blocks.push_back(std::move(*block));
    return blocks;
  }
  for (const auto& part : std::get<std::vector<llm::ContentPart>>(content)) {
    if (auto block = part_block(part)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace vornex::providers
