// JSON-Schema fragments by which a tool asks for stored content instead of the content itself.
#pragma once

#include <string>
#include <string_view>

#include "llm/content_handle.h"
#include "serde/json_value.h"

namespace vornex::content {

/// The extension key that marks a string property as a content reference.
inline constexpr std::string_view kContentRefKey = "x-vornex-content-ref";

/// {"description": ..., "type": "string", "x-vornex-content-ref": {"kind": <short name>}}.
json::Value content_ref_schema(llm::ContentKind kind, std::string_view description);

/// An object schema requiring the one content-reference property `name`, beside
/// `extra_properties` (an object; an entry named `name` is replaced).
json::Value content_ref_tool_input(std::string_view name, llm::ContentKind kind,
                                   std::string_view description, json::Value extra_properties);

}  // namespace vornex::content
