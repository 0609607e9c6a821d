// A message's content as the providers send it: plain text, or an array of content blocks.
#pragma once

#include <optional>

#include "llm/message.h"
#include "serde/json_value.h"

namespace vornex::providers {

/// Text stays a JSON string; a lone image or a list of parts becomes an array of their blocks,
/// made by the provider's converters, without those a converter drops (none).
json::Value content_blocks(const llm::MessageContent& content,
                           std::optional<json::Value> (*image_block)(const llm::ImageContent&),
                           std::optional<json::Value> (*part_block)(const llm::ContentPart&));

}  // namespace vornex::providers
