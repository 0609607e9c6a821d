// Content-reference schema fragments.
#include "content/tool_input.h"

#include <utility>

namespace vornex::content {

// Builds the JSON Schema by which a tool takes a reference to stored content: a string property
// marked with the extension key, which content_ref_tool_input then wraps in an object schema.
json::Value content_ref_schema(llm::ContentKind kind, std::string_view description) {
  json::Value schema = json::Value::object();
  schema["type"] = "string";
  schema["description"] = std::string(description);
  schema[std::string(kContentRefKey)] = {{"kind", std::string(llm::content_kind_name(kind))}};
  return schema;
}

json::Value content_ref_tool_input(std::string_view name, llm::ContentKind kind,
                                   std::string_view description, json::Value extra_properties) {
  // Anything but an object, null included, is dropped in favour of an empty set of properties.
  json::Value properties =
      extra_properties.is_object() ? std::move(extra_properties) : json::Value::object();
  // Set after the extras are taken over, so this entry wins over one of the same name.
  properties[std::string(name)] = content_ref_schema(kind, description);
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Value::array({std::string(name)});
  return schema;
}

}  // namespace vornex::content
